/*
 * Parses the server's command line with getopt_long into a CLIParameters, using one table of long
 * options that merges the logging library's options with the server's own. Each option updates the
 * parameters as it is met, so later options act on what earlier ones set; for example, -c empties
 * the manifests gathered so far. A bad prune or memory value only warns and keeps the old value.
 * An unknown option or a bad mapping list prints the help, resets the parameters and stops the
 * parse.
 */
#include "CLIProcessor.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ArgumentUtils.h"
#include "Log.h"
#include "Logger.h"
#include "LoggingOptions.h"
#include "PathUtils.h"

namespace {

// A letter followed by ':' takes an argument. 'a' and 'V' have no case of their own in the switch
// below, so they fall to the default case, where the logging options are tried.
const char kShortOptions[] = "hva:cm:M:NP:S:V:";
// Options without a short form.
const int kSharedMemoryLimit = 11000;
// The largest limit in MiB whose bytes still fit 64 bits.
const long long kMaxSharedMemoryLimitMiB = (1LL << 43) - 1;

// The help text has one %s, where the verbosity entry goes.
const char kHelpFormat[] =
    "Tessary provides virtual device support for the\n"
    "Korvane development environment\n"
    "ACTIONS: \n"
    "  [-h | --help]            - this screen\n"
    "\n"
    "  [-v | --version]         - retrieves and prints the TSY version number\n"
    "\n"
    "%s"
    "  [-c | --clear-manifests] - clear the list of manifests before '-m'\n"
    "  [-m | --manifest] <manifest path> ...\n"
    "                           - can be passed with -r or -s to start the TSY with\n"
    "                             non-default manifests, or issued after start to\n"
    "                             update the current manifests.  Manifests may be\n"
    "                             listed in any order (device, channel, mixer).\n"
    "\n"
    "  [-M | --map-channel] <channel name> <device name>\n"
    "                           - maps the given device to the given channel if\n"
    "                             appropriate\n"
    "\n"
    "  [-N | --null-mappings]   - forces all channels to start unmapped\n"
    "\n"
    "  [-P | --prune-threshold  - time (in ms) to wait before pruning a non\n"
    "                             responsive sparse device (default: 5000). Use 0 to\n"
    "                             disable pruning.\n"
    "  [-S | --prune-spinup     - time (in ms) to wait after device registration\n"
    "                             before pruning a sparse device (default: 7500)\n"
    "  [--shared-memory-limit <MiB>]\n"
    "                           - MiB of shared memory that all blocks may hold\n"
    "                             together (default: a quarter of the machine's\n"
    "                             memory, or half of /dev/shm or of the configuration\n"
    "                             folder's file system when that is less; one that\n"
    "                             reports no size bounds nothing)\n";

// Both PrintHelp and GetHelpText substitute this into kHelpFormat's %s.
const char kVerbosityEntry[] =
    "  [-V... | --verbosity ...]\n"
    "                          - control logging verbosity; use -Vh for help\n"
    "\n";

// help, the logging options, then the server's own; the terminating entry is added at use.
std::vector<struct option> MakeLongOptions() {
    std::vector<struct option> options;
    options.push_back({"help", no_argument, nullptr, 'h'});
    for (const struct option& logging : GetLoggingLongOptions()) {
        options.push_back(logging);
    }
    options.push_back({"version", no_argument, nullptr, 'v'});
    options.push_back({"clear-manifests", no_argument, nullptr, 'c'});
    options.push_back({"manifest", required_argument, nullptr, 'm'});
    options.push_back({"map-channel", required_argument, nullptr, 'M'});
    options.push_back({"null-mappings", no_argument, nullptr, 'N'});
    options.push_back({"prune-threshold", required_argument, nullptr, 'P'});
    options.push_back({"prune-spinup", required_argument, nullptr, 'S'});
    options.push_back({"shared-memory-limit", required_argument, nullptr, kSharedMemoryLimit});
    // getopt_long stops at the all-zero entry, so it must stay last.
    options.push_back({nullptr, 0, nullptr, 0});
    return options;
}

// A decimal number as scanf's %d reads it (leading blanks skipped, stops at the first character
// that cannot continue it). False when no digit was read, the value is negative, or it is above
// `most`. With `whole`, also when anything follows the number.
bool ReadCount(const char* text, long long most, long long& value, bool whole = false) {
    if (text == nullptr) {
        return false;
    }
    char* end = nullptr;
    // errno is cleared first because strtoll sets ERANGE on overflow and otherwise leaves errno as
    // it was.
    errno = 0;
    long long parsed = std::strtoll(text, &end, 10);
    // Example: "12abc" gives 12 and passes unless `whole` is set; "abc" leaves end at text and
    // fails; "-3" fails as negative.
    if (end == text || errno == ERANGE || parsed < 0 || parsed > most || (whole && *end != '\0')) {
        return false;
    }
    value = parsed;
    return true;
}

bool ReadMilliseconds(const char* text, int32_t& value) {
    long long parsed = 0;
    // The INT32_MAX bound makes the cast below lossless. Trailing text is tolerated, so "5000ms"
    // reads as 5000.
    if (!ReadCount(text, INT32_MAX, parsed)) {
        return false;
    }
    value = static_cast<int32_t>(parsed);
    return true;
}

}  // namespace

std::string CLIProcessor::GetHelpText() {
    // The buffer holds both strings with their terminators, which is more than the result needs
    // because the two-character %s is replaced.
    std::vector<char> buffer(sizeof(kHelpFormat) + sizeof(kVerbosityEntry));
    int length = std::snprintf(buffer.data(), buffer.size(), kHelpFormat, kVerbosityEntry);
    // snprintf returns a negative length on error, which yields an empty string.
    return std::string(buffer.data(), length > 0 ? static_cast<size_t>(length) : 0);
}

void CLIProcessor::PrintHelp() {
    std::printf(kHelpFormat, kVerbosityEntry);
}

bool CLIProcessor::ProcessParams(CLIParameters& params, int argc, char* argv[]) {
    // Built once on the first call and reused afterwards; data() gives getopt_long the array it
    // expects.
    static const std::vector<struct option> longOptions = MakeLongOptions();
    // 0 makes the GNU scanner start over completely, whatever an earlier scan left behind.
    optind = 0;
    int code;
    while ((code = getopt_long(argc, argv, kShortOptions, longOptions.data(), nullptr)) != -1) {
        switch (code) {
        case 'h':
            PrintHelp();
            params.help = true;
            break;
        case 'v':
            params.version = true;
            break;
        case 'c':
            params.clearManifests = true;
            // Clearing here also drops the default manifests the caller put in before parsing.
            params.manifests.clear();
            break;
        case 'm':
            params.manifests.push_back(GetAbsolutePath(optarg));
            // -m takes every following argument up to the next one starting with '-', so "-m a b
            // -N" adds a and b. optind is moved past them so getopt_long does not scan them again.
            while (optind < argc && argv[optind][0] != '-') {
                params.manifests.push_back(GetAbsolutePath(argv[optind]));
                ++optind;
            }
            break;
        case 'M': {
            std::vector<std::pair<std::string, std::string>> pairs;
            // On a bad pair count the whole parameter set is reset, default manifests included, so
            // the caller gets nothing partial.
            if (!GetOptionPairs(true, argv, argc, pairs)) {
                QZLOG_ERROR("Invalid channel --> device mapping pair count");
                PrintHelp();
                params = CLIParameters();
                return false;
            }
            // Pairs from several -M options accumulate in command-line order.
            params.channelDevicePairs.insert(params.channelDevicePairs.end(), pairs.begin(), pairs.end());
            break;
        }
        case 'N':
            params.nullMappings = true;
            break;
        case 'P':
            // On a bad value the field keeps what it had: -1, unless an earlier -P set it.
            if (!ReadMilliseconds(optarg, params.pruneThreshold)) {
                QZLOG_WARNING("Invalid argument passed to --prune-threshold, using default");
            }
            break;
        case 'S':
            if (!ReadMilliseconds(optarg, params.pruneSpinup)) {
                QZLOG_WARNING("Invalid argument passed to --prune-spinup, using default");
            }
            break;
        case kSharedMemoryLimit: {
            long long mebibytes = 0;
            // Whole, so that "4G" is not taken for 4 MiB.
            if (ReadCount(optarg, kMaxSharedMemoryLimitMiB, mebibytes, true)) {
                params.sharedMemoryLimitMiB = mebibytes;
            } else {
                QZLOG_WARNING("Invalid argument passed to --shared-memory-limit, using default");
            }
            break;
        }
        default:
            // Logging options go to the logging library, which may also set params.help. If it
            // refuses one, the parse stops without resetting params.
            if (IsLoggingOption(code)) {
                if (!HandleLoggingOption(code, optarg, argc, argv, &params.help, GetLogger())) {
                    return false;
                }
                break;
            }
            QZLOG_ERROR("Invalid command");
            PrintHelp();
            params = CLIParameters();
            return false;
        }
    }
    // Reached when getopt_long runs out of options; arguments it did not consume are not looked at
    // here.
    return true;
}

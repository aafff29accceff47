// The comms hub's remote devices: connecting and disconnecting them, their mirrors of portable
// shared-memory blocks, and the ports they ask to be mapped. Whatever waits on the device-bridge
// tool or on a device's socket server runs beside the main loop as remote-device work; what comes
// of it is applied to the server's state on the main loop.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Log.h"
#include "QzlinkAccessor.h"
#include "RemoteDeviceHandler.h"
#include "SharedMemoryManager.h"
#include "SharedMemorySyncQuiet.h"
#include "SideBySide.h"
#include "SocketServerClient.h"
#include "StringUtils.h"
#include "TSYComms.h"
#include "TessaryUtils.h"
#include "WaitCancellation.h"

namespace {

// At the stop, a hung tool gets this long per run instead of its usual limit: the user waits.
const std::chrono::milliseconds kStopToolLimit(1000);
// What the devices are told at the stop may take one device time-out in all, and a little more.
const int64_t kStopWorkMs = SocketServerClient::kMemoryTimeoutMs + 2000;

// How a follow gave a block to the device: not at all, taken by the device, or sent while the stop
// cancelled the wait for the device's answer (the device may mirror it).
enum Given : char { kNotGiven, kGiven, kGivenUnanswered };

// Calls `finished` once `Done` was called as often as `Expect` said, counting from 1 so that the
// caller's own Done after the last Expect decides when nothing was expected.
class Countdown {
public:
    explicit Countdown(std::function<void()> finished) : finished(std::move(finished)) {}
    void Expect() { ++left; }
    void Done() {
        if (--left == 0 && finished) {
            finished();
        }
    }

private:
    std::function<void()> finished;
    int left = 1;
};

// What the device sent through the mirrors in `told` before it was told to let go is taken, then
// every mirror in `syncs` goes.
void LetGoOfReadSides(const std::vector<SharedMemorySync*>& told,
                      std::vector<SharedMemoryManager::ReleasedSync>& syncs) {
    SharedMemorySync::TakeWhatIsOnItsWay(
        told, SharedMemorySync::kLetGoQuietMs,
        SharedMemorySync::Clock::now() + std::chrono::milliseconds(SharedMemorySync::kCompleteQuietMs));
    for (SharedMemoryManager::ReleasedSync& sync : syncs) {
        sync.sync.reset();
    }
}

// Tells the device to let go of every mirror in `syncs`, each after the one before and once the
// transfers they leave open there were settled, side by side (judged by `quiet`, which the endings
// before share; null: a clock of its own); a device that stopped answering is not waited for
// again. The blocks whose transfer was left to their next mirror on the device. What the calling
// thread's cancellation (the stop) kept it from telling is left in `syncs`, the rest is gone.
std::set<std::string> TellToLetGo(SocketServerClient& client, std::vector<SharedMemoryManager::ReleasedSync>& syncs,
                                  std::shared_ptr<SharedMemorySyncQuiet> quiet = nullptr) {
    std::set<std::string> leftOpen;
    std::vector<SharedMemorySync*> told;
    std::vector<SharedMemoryManager::Settled> settled(syncs.size(), SharedMemoryManager::Settled::kNothingOpen);
    if (!client.IsUnreachable()) {
        settled = SharedMemoryManager::SettleBeforeLetGo(syncs, true, std::move(quiet));
    }
    for (size_t i = 0; i < syncs.size(); ++i) {
        if (settled[i] == SharedMemoryManager::Settled::kLeftToNextMirror) {
            leftOpen.insert(syncs[i].blockName);
        }
    }
    size_t done = 0;
    for (; done < syncs.size(); ++done) {
        SharedMemoryManager::ReleasedSync& sync = syncs[done];
        if (WaitCancellation::IsRequested()) {
            // The stop: what is left is told by the stop's own let-go, which the caller hands it to.
            break;
        }
        if (client.IsUnreachable()) {
            QZLOG_INFO("Device %s does not answer; not telling it to let go of '%s'",
                       LogSafeText(client.GetDeviceSerial()).c_str(), LogSafeText(sync.blockName).c_str());
            continue;
        }
        if (!client.DisconnectSharedMemory(sync.blockName, sync.flag, sync.ports[0], sync.ports[1], sync.ports[2],
                                           sync.ports[3])) {
            QZLOG_WARNING("Failed to disconnect sync pipes for %s on %s", LogSafeText(sync.blockName).c_str(),
                          LogSafeText(client.GetDeviceSerial()).c_str());
        }
        told.push_back(sync.sync.get());
    }
    std::vector<SharedMemoryManager::ReleasedSync> untold(std::make_move_iterator(syncs.begin() + done),
                                                          std::make_move_iterator(syncs.end()));
    syncs.resize(done);
    LetGoOfReadSides(told, syncs);
    syncs = std::move(untold);
    return leftOpen;
}

// Gives the device each block of `unpaired` once more, a pairing whose only use is to close the
// transfer an earlier mirror left to it (the block's carry-over holds it), and adds the pairings
// to `syncs`, to be let go of with the rest.
void PairToClose(SocketServerClient& client, const std::vector<SharedMemoryManager::PlannedBlock>& unpaired,
                 std::vector<SharedMemoryManager::ReleasedSync>& syncs) {
    for (const SharedMemoryManager::PlannedBlock& block : unpaired) {
        SharedMemoryManager::ReleasedSync pairing{client.GetDeviceSerial(), block.event.name(), {{-1, -1, -1, -1}}, 0,
                                                  nullptr, block.carryOver};
        SharedMemoryManager::SyncPorts& p = pairing.ports;
        QZLOG_INFO("Connecting memory '%s' to %s to close the transfer left open there",
                   LogSafeText(pairing.blockName).c_str(), LogSafeText(pairing.serial).c_str());
        bool unanswered = false;
        if (client.ConnectSharedMemory(block.event, p[0], p[1], p[2], p[3], &unanswered) || unanswered) {
            syncs.push_back(std::move(pairing));
        }
    }
}

}  // namespace

void TSYComms::ApplyRemoteDeviceWork() { remoteWork->ApplyFinished(); }

bool TSYComms::RetryOnLoop(int64_t timeoutMs, LoopRetries::Attempt attempt) {
    return loopRetries.Add(timeoutMs, std::move(attempt));
}

void TSYComms::ConnectRemoteDevice(const std::string& serial, int32_t port, uint32_t minimumLevel,
                                   RemoteOutcome finished) {
    QZLOG_VERBOSE("Connect remote device %s to %d", LogSafeText(serial).c_str(), static_cast<int>(port));
    const int32_t serverPort = serverAddress.GetPort();
    if (serverPort < 0) {
        finished(false, "Cannot connect a remote device to a TSY running at " + serverAddress.ToString() +
                            " (use a SOCKET address instead)");
        return;
    }
    if (serial.empty()) {
        finished(false, "Must provide a non-empty deviceId");
        return;
    }
    const std::string tooLong = TessaryUtils::CheckTextLength("the device id", serial);
    if (!tooLong.empty()) {
        finished(false, "Cannot connect a remote device: " + tooLong);
        return;
    }
    RemoteDeviceHandler* remotes = GetRemoteDeviceHandler();
    if (remotes == nullptr) {
        finished(false, "Failed to connect to remote device: be sure device-side server is still running");
        return;
    }
    struct Connection {
        SocketServerClient* stored = nullptr;
        std::unique_ptr<SocketServerClient> dropped;
        std::unique_ptr<SocketServerClient> built;
        std::vector<SharedMemoryManager::ReleasedSync> stale;
        bool announced = false;
        std::string error;
    };
    auto connection = std::make_shared<Connection>();
    AMessageContext* messageContext = context;
    auto prepare = [this, connection, remotes, messageContext, serial, port, minimumLevel,
                    serverPort]() -> RemoteDeviceWork::Wait {
        Connection& c = *connection;
        if (!remotes->CheckStoredClient(serial, port, c.stored, c.error, &c.dropped)) {
            return nullptr;
        }
        // Mirrors left from an earlier connection of the device are closed first; their blocks'
        // next mirrors there take over what they did not deliver.
        c.stale = sharedMemoryManager->ReleaseRemoteSyncs(serial, true);
        for (const SharedMemoryManager::ReleasedSync& sync : c.stale) {
            QZLOG_WARNING("Closing stale connection for '%s' to %s", LogSafeText(sync.blockName).c_str(),
                          LogSafeText(serial).c_str());
        }
        // Pairings of the earlier connection that the server never mirrored go with it too.
        auto stray = strayMirrors.find(serial);
        if (stray != strayMirrors.end()) {
            c.stale.insert(c.stale.end(), stray->second.begin(), stray->second.end());
            strayMirrors.erase(stray);
        }
        return [connection, messageContext, serial, port, minimumLevel, serverPort] {
            Connection& c = *connection;
            // A client that stopped answering goes first, with its port mappings.
            c.dropped.reset();
            SocketServerClient* client = c.stored;
            if (client == nullptr) {
                c.built = RemoteDeviceHandler::BuildRemoteClient(messageContext, serial, port, minimumLevel, c.error);
                client = c.built.get();
                if (client == nullptr) {
                    if (c.error.empty()) {
                        c.error = "Failed to connect to remote device: be sure device-side server is still running";
                    }
                    return;
                }
            }
            // The port the request socket really bound, which may not be the one asked for.
            c.announced = client->AdvertiseTSY(serverPort, serial);
            if (!c.announced) {
                c.error = "Failed to announce the Yarrowind Server to remote device";
            }
            // Told also when the device refused the announce: what the preparation took is no
            // longer mirrored to it, and it would hold those blocks until the server stops. Through
            // the client it has, the device is told by the follow that comes next, which plans the
            // next mirrors first: a transfer left to one of them is then closed through its pairing
            // should the block be cleared or the device leave before that mirror is attached.
            if (c.built) {
                // A fresh client: the old pairings went with the old one, only the device is told,
                // and nothing can be closed through them.
                SharedMemoryManager::SettleBeforeLetGo(c.stale, false, nullptr);
                std::vector<SharedMemorySync*> told;
                for (SharedMemoryManager::ReleasedSync& sync : c.stale) {
                    client->CommandDisconnectSharedMemory(sync.blockName, 0);
                    told.push_back(sync.sync.get());
                }
                LetGoOfReadSides(told, c.stale);
            }
        };
    };
    auto finish = [this, connection, remotes, serial, finished] {
        Connection& c = *connection;
        if (c.built) {
            remotes->AdoptRemoteClient(std::move(c.built));
        } else if (!c.stale.empty()) {
            std::vector<SharedMemoryManager::ReleasedSync>& stray = strayMirrors[serial];
            stray.insert(stray.end(), c.stale.begin(), c.stale.end());
        }
        if (!c.announced || !c.error.empty()) {
            QZLOG_VERBOSE("... connect done, success=0");
            // A device still listed counts as connected: the mirrors its preparation ended are
            // made again by its usual follow, after its other work. One that does not answer is
            // given nothing; its next connect replaces its client.
            const SocketServerClient* listed = remotes->GetRemoteClient(serial);
            if (listed != nullptr && !listed->IsUnreachable()) {
                FollowBlocks(serial, nullptr);
            }
            finished(false, c.error);
            return;
        }
        // Every portable block is mirrored to the device by the job that follows, as the blocks
        // are when it runs; the connect is answered once that is done.
        FollowBlocks(serial, [finished](const MirrorFailures& failures) {
            std::string error;
            for (const auto& failure : failures) {
                error += failure.second + "\n";
            }
            QZLOG_VERBOSE("... connect done, success=%d", failures.empty() ? 1 : 0);
            finished(failures.empty(), error);
        });
    };
    remoteWork->Post(serial, RemoteDeviceWork::Origin::Request, prepare, finish,
                     [finished](const std::string& reason) { finished(false, reason); });
}

void TSYComms::DisconnectRemoteDevice(const std::string& serial, bool reachable, RemoteDeviceWork::Origin origin,
                                      RemoteOutcome finished) {
    QZLOG_VERBOSE("Disconnect remote device %s", LogSafeText(serial).c_str());
    if (serial.empty()) {
        QZLOG_ERROR("Failed to disconnect remote device, must provide a non-empty deviceId");
        if (finished) {
            finished(false, "failed to disconnect remote device");
        }
        return;
    }
    const std::string tooLong = TessaryUtils::CheckTextLength("the device id", serial);
    if (!tooLong.empty()) {
        if (finished) {
            finished(false, "Cannot disconnect a remote device: " + tooLong);
        }
        return;
    }
    struct Teardown {
        std::vector<SharedMemoryManager::ReleasedSync> syncs;
        std::vector<SharedMemoryManager::PlannedBlock> unpaired;
        std::unique_ptr<SocketServerClient> client;
    };
    auto teardown = std::make_shared<Teardown>();
    auto prepare = [this, teardown, serial, reachable]() -> RemoteDeviceWork::Wait {
        StopLeaving(serial);
        // The manager's own record is walked even for a device the handler no longer lists, and
        // the mirrors go before the client, so that nothing keeps pointing at a client that is gone.
        teardown->syncs = sharedMemoryManager->ReleaseRemoteSyncs(serial, false);
        // With what it was given but no longer mirrored: a follow cut short by its leaving.
        auto stray = strayMirrors.find(serial);
        if (stray != strayMirrors.end()) {
            teardown->syncs.insert(teardown->syncs.end(), stray->second.begin(), stray->second.end());
            strayMirrors.erase(stray);
        }
        auto unpaired = unpairedOpenMirrors.find(serial);
        if (unpaired != unpairedOpenMirrors.end()) {
            teardown->unpaired = std::move(unpaired->second);
            unpairedOpenMirrors.erase(unpaired);
        }
        RemoteDeviceHandler* remotes = GetRemoteDeviceHandler();
        teardown->client = remotes != nullptr ? remotes->ReleaseRemoteClient(serial) : nullptr;
        if (!teardown->client) {
            Log(true, "", __FILE__, __LINE__, "TSYComms::DisconnectRemoteDevice", 3,
                "Failed to disconnect remote device, device %s is not connected", LogSafeText(serial).c_str());
            return nullptr;
        }
        return [teardown, reachable] {
            // A device the bridge no longer lists is not asked: nothing would answer.
            if (reachable) {
                PairToClose(*teardown->client, teardown->unpaired, teardown->syncs);
                TellToLetGo(*teardown->client, teardown->syncs);
            }
            // Its port mappings go with it.
            teardown->client.reset();
        };
    };
    auto finish = [finished] {
        if (finished) {
            finished(true, "");
        }
    };
    ++leavingDevices[serial];
    auto refused = [this, serial, finished](const std::string& reason) {
        StopLeaving(serial);
        if (finished) {
            finished(false, reason);
        }
    };
    const bool queued = remoteWork->Post(serial, origin, prepare, finish, refused);
    if (queued) {
        // The device leaves now, not when the disconnect's turn in its queue comes: the follow
        // work under way is told, and its ending mirrors are cut, so that it ends at once.
        auto follow = followsUnderWay.find(serial);
        if (follow != followsUnderWay.end()) {
            *follow->second = true;
        }
        sharedMemoryManager->CutEndingSyncs(serial);
    }
}

void TSYComms::StopLeaving(const std::string& serial) {
    auto leaving = leavingDevices.find(serial);
    if (leaving != leavingDevices.end() && --leaving->second == 0) {
        leavingDevices.erase(leaving);
    }
}

void TSYComms::LetDevicesGo(std::vector<SharedMemoryManager::ReleasedSync> released, std::function<void()> finished) {
    auto countdown = std::make_shared<Countdown>(std::move(finished));
    std::set<std::string> serials;
    for (SharedMemoryManager::ReleasedSync& sync : released) {
        serials.insert(sync.serial);
        strayMirrors[sync.serial].push_back(std::move(sync));
    }
    // Each device is told by its next follow, in order with the rest of its mirror work: one that
    // waits its turn already tells it before it connects anything, so that a block made anew
    // under the same name meanwhile is never let go of after it was given.
    for (const std::string& serial : serials) {
        countdown->Expect();
        PostFollow(serial, false, [countdown](const MirrorFailures&) { countdown->Done(); });
    }
    countdown->Done();
}

void TSYComms::FollowBlocks(const std::string& serial, MirrorOutcome finished) {
    PostFollow(serial, true, std::move(finished));
}

void TSYComms::FollowBlocksEverywhere(MirrorOutcome finished) {
    auto gathered = std::make_shared<MirrorFailures>();
    auto countdown = std::make_shared<Countdown>([gathered, finished] {
        if (finished) {
            finished(*gathered);
        }
    });
    if (RemoteDeviceHandler* remotes = GetRemoteDeviceHandler()) {
        for (const auto& entry : remotes->GetRemoteClients()) {
            countdown->Expect();
            FollowBlocks(entry.first, [gathered, countdown](const MirrorFailures& failures) {
                gathered->insert(failures.begin(), failures.end());
                countdown->Done();
            });
        }
    }
    countdown->Done();
}

void TSYComms::PostFollow(const std::string& serial, bool connect, MirrorOutcome finished) {
    auto queued = queuedFollows.find(serial);
    if (queued != queuedFollows.end()) {
        // One not prepared yet sees the blocks as they will be: it serves this caller too.
        queued->second->connect = queued->second->connect || connect;
        if (finished) {
            queued->second->waiting.push_back(std::move(finished));
        }
        return;
    }
    auto follow = std::make_shared<QueuedFollow>();
    follow->connect = connect;
    if (finished) {
        follow->waiting.push_back(std::move(finished));
    }
    queuedFollows[serial] = follow;
    struct Work {
        bool connect = false;
        SocketServerClient* client = nullptr;
        SharedMemoryManager::MirrorPlan plan;
        std::vector<SharedMemoryManager::ReleasedSync> letGo;
        std::vector<SharedMemoryManager::SyncPorts> ports;
        std::vector<Given> connected;
        // The blocks whose transfer under way was left to the next mirror the work gives.
        std::set<std::string> leftOpen;
        std::vector<MirrorOutcome> waiting;
        // Raised when the device leaves: the work tells it nothing more.
        std::shared_ptr<std::atomic<bool>> leaving = std::make_shared<std::atomic<bool>>(false);
        // The stop cut the work short.
        bool stopped = false;
    };
    auto work = std::make_shared<Work>();
    auto prepare = [this, serial, follow, work]() -> RemoteDeviceWork::Wait {
        auto queuedNow = queuedFollows.find(serial);
        if (queuedNow != queuedFollows.end() && queuedNow->second == follow) {
            queuedFollows.erase(queuedNow);
        }
        work->connect = follow->connect;
        work->waiting = std::move(follow->waiting);
        if (leavingDevices.count(serial) != 0) {
            // Its disconnect comes next: what it was given goes with it.
            *work->leaving = true;
            return nullptr;
        }
        RemoteDeviceHandler* remotes = GetRemoteDeviceHandler();
        work->client = remotes != nullptr ? remotes->GetRemoteClient(serial) : nullptr;
        auto stray = strayMirrors.find(serial);
        if (stray != strayMirrors.end()) {
            work->letGo = std::move(stray->second);
            strayMirrors.erase(stray);
        }
        // A device that is gone has no mirror to plan: its leave took its syncs, and nothing that
        // is announced meanwhile is owed to it.
        if (work->connect && work->client != nullptr) {
            work->plan = sharedMemoryManager->PlanMirrors(serial);
            work->letGo.insert(work->letGo.end(), work->plan.released.begin(), work->plan.released.end());
        }
        if (work->client == nullptr) {
            // Gone, or going: its client removed its pairings when it went.
            work->letGo.clear();
            work->plan.connect.clear();
        }
        if (work->plan.ending.empty() && work->letGo.empty() && work->plan.connect.empty()) {
            return nullptr;
        }
        followsUnderWay[serial] = work->leaving;
        return [work] {
            const std::atomic<bool>& leaving = *work->leaving;
            // The old settings' transfers end first, whole: the device lets go after them. A device
            // that went, or leaves (its ending mirrors are cut then), is not waited for. They end
            // side by side, and the settling that follows goes on their clock: a device that takes
            // nothing costs this follow one wait, not two per mirror.
            const auto quiet = std::make_shared<SharedMemorySyncQuiet>(SharedMemorySync::kCompleteQuietMs);
            if (work->client != nullptr && !leaving) {
                SideBySide::Run(work->plan.ending.size(),
                                [&](size_t i) { work->plan.ending[i]->WaitForComplete(quiet); });
            }
            work->stopped = WaitCancellation::IsRequested();
            if (work->client != nullptr && !leaving && !work->stopped) {
                work->leftOpen = TellToLetGo(*work->client, work->letGo, quiet);
            }
            // Destroyed only now: until the device was told to let go, what it sent was taken.
            work->plan.ending.clear();
            if (work->client == nullptr || work->stopped || (leaving && work->leftOpen.empty())) {
                return;
            }
            const std::vector<SharedMemoryManager::PlannedBlock>& blocks = work->plan.connect;
            work->ports.assign(blocks.size(), SharedMemoryManager::SyncPorts{{-1, -1, -1, -1}});
            work->connected.assign(blocks.size(), kNotGiven);
            for (size_t i = 0; i < blocks.size(); ++i) {
                // A device that leaves meanwhile is still given a block whose transfer was just left
                // to this next mirror: its pairing is where the transfer is closed before the
                // device lets go of it.
                if (leaving && work->leftOpen.count(blocks[i].event.name()) == 0) {
                    continue;
                }
                SharedMemoryManager::SyncPorts& p = work->ports[i];
                QZLOG_INFO("Connecting memory '%s' to %s", LogSafeText(blocks[i].event.name()).c_str(),
                           LogSafeText(work->client->GetDeviceSerial()).c_str());
                bool unanswered = false;
                work->connected[i] = work->client->ConnectSharedMemory(blocks[i].event, p[0], p[1], p[2], p[3],
                                                                       &unanswered)
                                         ? kGiven
                                         : unanswered ? kGivenUnanswered : kNotGiven;
            }
            work->stopped = WaitCancellation::IsRequested();
        };
    };
    auto finish = [this, serial, work] {
        auto underWay = followsUnderWay.find(serial);
        if (underWay != followsUnderWay.end() && underWay->second == work->leaving) {
            followsUnderWay.erase(underWay);
        }
        // A device that leaves, or the stop, lets go of what it was given with its disconnect.
        const bool left = *work->leaving || work->stopped;
        // What the device was not told of (all when the work never told it) is in `letGo`.
        if (left && !work->letGo.empty()) {
            std::vector<SharedMemoryManager::ReleasedSync>& stray = strayMirrors[serial];
            for (SharedMemoryManager::ReleasedSync& sync : work->letGo) {
                sync.flag = 0;  // its transfers were not awaited
                stray.push_back(std::move(sync));
            }
        }
        MirrorFailures failures;
        if (work->stopped) {
            failures[std::string()] = RemoteDeviceWork::kStoppingText;
        }
        const std::vector<SharedMemoryManager::PlannedBlock>& blocks = work->plan.connect;
        for (size_t i = 0; i < work->connected.size(); ++i) {
            const std::string& name = blocks[i].event.name();
            if (work->connected[i] != kGiven && !left) {
                failures[name] = "Failed to connect sync pipes for " + name;
            }
            if (work->connected[i] == kNotGiven) {
                // The stop kept the block's next mirror from the device: the transfer left to it
                // is closed through a pairing the stop's disconnect gives.
                if (work->stopped && work->leftOpen.count(name) != 0) {
                    unpairedOpenMirrors[serial].push_back(blocks[i]);
                }
                continue;
            }
            // A pairing not attached takes along what earlier mirrors left to it.
            SharedMemoryManager::ReleasedSync stray{serial, name, work->ports[i], 0};
            stray.next = blocks[i].carryOver;
            // The device may have taken a block whose answer the stop cancelled: it is let go of.
            if (left || work->connected[i] == kGivenUnanswered) {
                strayMirrors[serial].push_back(stray);
                continue;
            }
            std::string error;
            bool changed = false;
            if (!sharedMemoryManager->AttachRemoteSync(serial, blocks[i], work->ports[i], error, &changed)) {
                strayMirrors[serial].push_back(stray);
                if (!changed) {
                    failures[name] = error;
                }
            }
        }
        // Judged again against the blocks as they are now: a change that came meanwhile is
        // followed, and what the device was given in vain is let go.
        if (!left) {
            if (work->client != nullptr && work->connect &&
                sharedMemoryManager->GetMirrorEpoch() != work->plan.epoch) {
                PostFollow(serial, true, nullptr);
            } else if (strayMirrors.count(serial) != 0) {
                PostFollow(serial, false, nullptr);
            }
        }
        for (const MirrorOutcome& outcome : work->waiting) {
            outcome(failures);
        }
    };
    remoteWork->Post(serial, RemoteDeviceWork::Origin::Server, prepare, finish,
                     [this, serial, follow](const std::string& reason) {
                         auto queuedNow = queuedFollows.find(serial);
                         if (queuedNow != queuedFollows.end() && queuedNow->second == follow) {
                             queuedFollows.erase(queuedNow);
                         }
                         const MirrorFailures failures{{std::string(), reason}};
                         for (const MirrorOutcome& outcome : follow->waiting) {
                             outcome(failures);
                         }
                     });
}

void TSYComms::RunWithRemoteClient(const std::string& serial, std::function<void(SocketServerClient&)> work,
                                   RemoteClientOutcome finished) {
    auto found = std::make_shared<bool>(false);
    auto prepare = [this, serial, work, found]() -> RemoteDeviceWork::Wait {
        RemoteDeviceHandler* remotes = GetRemoteDeviceHandler();
        SocketServerClient* client = remotes != nullptr ? remotes->FindRemoteClient(serial) : nullptr;
        *found = client != nullptr;
        if (client == nullptr) {
            return nullptr;
        }
        return [client, work] { work(*client); };
    };
    remoteWork->Post(serial, RemoteDeviceWork::Origin::Request, prepare, [found, finished] { finished(*found, ""); },
                     [finished](const std::string& reason) { finished(false, reason); });
}

void TSYComms::MapAddressForRequester(const std::string& sender, const MessageAddress& address, int hostRole,
                                      AddressOutcome finished) {
    MessageAddress resolved;
    std::string error;
    if (!TessaryUtils::ResolveHostAddress(address, resolved, error)) {
        finished(false, MessageAddress(), error);
        return;
    }
    if (sender.empty()) {
        finished(true, resolved, "");
        return;
    }
    MapDevicePort(sender, resolved, hostRole, false,
                  [finished](bool success, const MessageAddress& mapped, const std::string& error, bool /*refused*/) {
                      finished(success, mapped, error);
                  });
}

void TSYComms::MapDeviceAddressToHost(const std::string& serial, const MessageAddress& address,
                                      PairingOutcome finished) {
    if (serial.empty()) {
        finished(true, address, "", false);
        return;
    }
    MapDevicePort(serial, address, TessaryUtils::kHostRoleForward, true, finished);
}

void TSYComms::MapDevicePort(const std::string& serial, const MessageAddress& address, int hostRole,
                             bool deviceListens, PairingOutcome finished) {
    const int32_t port = address.GetPort();
    struct Mapping {
        int32_t pairedPort = 0;
        bool mapped = false;
    };
    auto mapping = std::make_shared<Mapping>();
    // The pairing may run the bridge tool: it waits beside the main loop.
    auto work = [mapping, hostRole, port, deviceListens](SocketServerClient& client) {
        if (port < 0) {
            return;
        }
        mapping->mapped = deviceListens ? (client.FindPairedLocalPort(hostRole, port, mapping->pairedPort) ||
                                           client.CreatePairedLocalPort(hostRole, port, mapping->pairedPort))
                                        : (client.FindPairedRemotePort(hostRole, port, mapping->pairedPort) ||
                                           client.CreatePairedRemotePort(hostRole, port, mapping->pairedPort));
    };
    auto done = [mapping, address, serial, port, deviceListens, finished](bool found, const std::string& refusal) {
        if (!refusal.empty()) {
            finished(false, MessageAddress(), refusal, true);
        } else if (!found) {
            finished(false, MessageAddress(), "Remote device '" + serial + "' is not registered", false);
        } else if (port < 0) {
            finished(false, MessageAddress(), "Address '" + address.ToString() + "' does not have a port", false);
        } else if (!mapping->mapped) {
            finished(false, MessageAddress(),
                     deviceListens ? "Failed to map remote port to local" : "Failed to map local port to remote",
                     false);
        } else {
            finished(true, TessaryUtils::LocalhostAddress(mapping->pairedPort), "", false);
        }
    };
    RunWithRemoteClient(serial, work, done);
}

void TSYComms::DropRemoteDevice(const std::string& serial, bool reachable) {
    // As a disconnect request does it: the blocks mirrored to the device are let go before its
    // client, so nothing keeps pointing at a client that is gone.
    DisconnectRemoteDevice(serial, reachable, RemoteDeviceWork::Origin::Server, [](bool success, const std::string&) {
        if (!success) {
            QZLOG_WARNING("Tried but failed to disconnect from missing remote device");
        }
    });
}

void TSYComms::EndRemoteDeviceWork() {
    // No next mirror will come: whatever settles a transfer from here on closes it.
    sharedMemoryManager->EndMirroring();
    // Work that has not started is not started: its requests are answered that the server stops.
    // Work under way gives up: its requests are answered with what it has. A device's answer it
    // no longer waits for is taken by that device's next command below, and a transfer a follow
    // left to a next mirror it did not give is closed through a pairing given below.
    remoteWork->Stop();
    remoteWork->RunToEnd(0);
    remoteWork = std::make_unique<RemoteDeviceWork>();
    // Then every device still connected is told to let go of its mirrors. A tool that hangs is
    // given less time than usual, and the whole ends within one device time-out.
    const std::chrono::milliseconds toolLimit = QzlinkAccessor::SetRunTimeLimit(kStopToolLimit);
    if (RemoteDeviceHandler* remotes = GetRemoteDeviceHandler()) {
        for (const auto& entry : remotes->GetRemoteClients()) {
            DisconnectRemoteDevice(entry.first, true, RemoteDeviceWork::Origin::Server, nullptr);
        }
    }
    remoteWork->RunToEnd(kStopWorkMs);
    QzlinkAccessor::SetRunTimeLimit(toolLimit);
}

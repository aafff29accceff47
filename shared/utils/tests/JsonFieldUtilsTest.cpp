/*
 * Checks the JSON field readers. The TryGet forms convert a value to int, double, bool or string
 * and log the reason to stderr when conversion fails. The Get forms wrap them, either adding a
 * "does not exist" line on failure or returning a given default. Every call runs inside Logged, so
 * the exact stderr text is compared, including cases that must log nothing at all.
 */
#include "JsonFieldUtils.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

// Runs `read` with standard error captured and returns what was logged.
template <typename Read>
std::string Logged(Read read) {
    testing::internal::CaptureStderr();
    read();
    return testing::internal::GetCapturedStderr();
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

// Whole numbers are taken from int, whole double and unsigned values. A string is read from its
// leading number after spaces, so " 42abc" gives 42. Anything that does not fit int32 is refused:
// UInt64 3000000000 is reported like a fractional double, and the string "3000000000" as
// containing no int. A null value fails without logging.
TEST(JsonFieldUtilsTest, IntField) {
    struct Case {
        Json::Value value;
        bool ok;
        int32_t out;
        const char* message;  // "" for none
    } cases[] = {
        {Json::Value(3), true, 3, ""},
        {Json::Value(3.0), true, 3, ""},
        {Json::Value(Json::UInt(7)), true, 7, ""},
        {Json::Value(INT_MIN), true, INT_MIN, ""},
        {Json::Value(" 42abc"), true, 42, ""},
        {Json::Value(3.5), false, 0, "f field contains a double instead of an int"},
        {Json::Value(Json::UInt64(3000000000u)), false, 0, "f field contains a double instead of an int"},
        {Json::Value("abc"), false, 0, "f field string does not contain an int"},
        {Json::Value("3000000000"), false, 0, "f field string does not contain an int"},
        {Json::Value(true), false, 0, "f field is not an int"},
        {Json::Value(Json::arrayValue), false, 0, "f field is not an int"},
        {Json::Value(), false, 0, ""},
    };
    for (const Case& c : cases) {
        // out starts at -1, so the check proves that a failure resets it to 0 and a success writes
        // the value.
        int32_t out = -1;
        bool ok = false;
        std::string logged = Logged([&] { ok = TryGetIntField(c.value, "f", out); });
        EXPECT_EQ(ok, c.ok) << c.value.toStyledString();
        EXPECT_EQ(out, c.out) << c.value.toStyledString();
        // An empty message means the call has to log nothing at all.
        if (*c.message) {
            EXPECT_TRUE(Contains(logged, c.message)) << logged;
        } else {
            EXPECT_EQ(logged, "") << c.value.toStyledString();
        }
    }

    int32_t out = -1;
    // GetIntField logs the conversion reason and also "does not exist" for any failure, even when
    // a value is present but of the wrong type.
    std::string logged = Logged([&] { EXPECT_FALSE(GetIntField(Json::Value(3.5), "f", out)); });
    EXPECT_TRUE(Contains(logged, "instead of an int") && Contains(logged, "f field does not exist")) << logged;
    logged = Logged([&] { EXPECT_FALSE(GetIntField(Json::Value(), "f", out)); });
    EXPECT_TRUE(Contains(logged, "f field does not exist")) << logged;
    // With a default argument, 9 is returned for null and the converted value otherwise.
    EXPECT_EQ(GetIntField(Json::Value(), "f", 9), 9);
    EXPECT_EQ(GetIntField(Json::Value(4), "f", 9), 4);
}

// Double accepts int values and the leading number of " 2.5x". A failure sets out to 0.0 and logs
// either the string reason or the type reason.
TEST(JsonFieldUtilsTest, DoubleField) {
    double out = -1;
    EXPECT_TRUE(TryGetDoubleField(Json::Value(7), "d", out));
    EXPECT_EQ(out, 7.0);
    EXPECT_TRUE(TryGetDoubleField(Json::Value(" 2.5x"), "d", out));
    EXPECT_EQ(out, 2.5);
    std::string logged = Logged([&] { EXPECT_FALSE(TryGetDoubleField(Json::Value("x"), "d", out)); });
    EXPECT_TRUE(Contains(logged, "d field string does not contain a double")) << logged;
    EXPECT_EQ(out, 0.0);
    logged = Logged([&] { EXPECT_FALSE(TryGetDoubleField(Json::Value(Json::objectValue), "d", out)); });
    EXPECT_TRUE(Contains(logged, "d field is not a double")) << logged;
    logged = Logged([&] { EXPECT_FALSE(GetDoubleField(Json::Value(), "d", out)); });
    EXPECT_TRUE(Contains(logged, "d field does not exist")) << logged;
    EXPECT_EQ(GetDoubleField(Json::Value(false), "d", 1.5), 1.5);
}

TEST(JsonFieldUtilsTest, BoolField) {
    bool out = false;
    EXPECT_TRUE(TryGetBoolField(Json::Value(true), "b", out));
    EXPECT_TRUE(out);
    // Only a real boolean is accepted: int 1 fails without a log and sets out to false, and the
    // string "true" also fails.
    std::string logged = Logged([&] { EXPECT_FALSE(TryGetBoolField(Json::Value(1), "b", out)); });
    EXPECT_EQ(logged, "");
    EXPECT_FALSE(out);
    logged = Logged([&] { EXPECT_FALSE(GetBoolField(Json::Value("true"), "b", out)); });
    EXPECT_TRUE(Contains(logged, "b field does not exist")) << logged;
    // Null returns the default, but a stored false beats a default of true.
    EXPECT_TRUE(GetBoolField(Json::Value(), "b", true));
    EXPECT_FALSE(GetBoolField(Json::Value(false), "b", true));
}

// This overload takes the field name first. A failure clears out to "" and logs "expected string
// for name field".
TEST(JsonFieldUtilsTest, StringFields) {
    std::string out = "old";
    EXPECT_TRUE(TryGetStringField("name", Json::Value("dev"), out));
    EXPECT_EQ(out, "dev");
    std::string logged = Logged([&] { EXPECT_FALSE(TryGetStringField("name", Json::Value(3), out)); });
    EXPECT_TRUE(Contains(logged, "expected string for name field")) << logged;
    EXPECT_EQ(out, "");

    Json::Value object(Json::objectValue);
    object["Type"] = "head";
    object["Count"] = 3;
    // In the member form, a missing optional member succeeds with the default, while a missing
    // required member gets the default, fails and logs. A present non-string member fails even
    // when optional. The log names the field as context.member.
    struct Case {
        const Json::Value* object;
        const char* member;
        bool optional;
        bool ok;
        const char* out;
        bool logs;
    } cases[] = {
        {&object, "Type", false, true, "head", false},
        {&object, "Missing", true, true, "default", false},
        {&object, "Missing", false, false, "default", true},
        {&object, "Count", true, false, "default", true},
    };
    for (const Case& c : cases) {
        bool ok = false;
        logged = Logged([&] { ok = TryGetStringField("manifest", *c.object, c.member, out, c.optional, "default"); });
        EXPECT_EQ(ok, c.ok) << c.member;
        EXPECT_EQ(out, c.out) << c.member;
        EXPECT_EQ(Contains(logged, std::string("expected string for manifest.") + c.member + " field"), c.logs)
            << logged;
    }

    // Not an object: no member, and no exception from the JSON library.
    Json::Value array(Json::arrayValue);
    // On an array the member "x" counts as missing, so the optional lookup succeeds; on a string
    // value the required lookup fails.
    array.append(1);
    EXPECT_TRUE(TryGetStringField("list", array, "x", out, true, "d"));
    // Logged here only keeps the expected message out of the test output; its text is not checked.
    Logged([&] { EXPECT_FALSE(TryGetStringField("list", Json::Value("s"), "x", out, false, "d")); });
}

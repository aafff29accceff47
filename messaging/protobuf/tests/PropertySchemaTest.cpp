// Wire behaviour of the property model, configuration settings, device properties, sparse-device
// descriptions and statistics: exact encodings, defaults that do not travel, the completeness
// rules the transport relies on, the variant's single member, and data these schemas do not
// declare passing through unchanged.
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "WireBytes.h"
#include "configurationsettings.pb.h"
#include "deviceproperties.pb.h"
#include "properties.pb.h"
#include "sparsedevice.pb.h"
#include "stats.pb.h"

namespace {

using google::protobuf::MessageLite;
using namespace wirebytes;

using MessagePtr = std::shared_ptr<MessageLite>;

// Builds a fresh message of type M, lets the caller's lambda fill it, and returns it as a shared
// pointer. That pointer converts to MessagePtr, so one case table can hold messages of different
// types side by side. M cannot be deduced from a lambda argument, so each call names it, as in
// Make<qz::cfg::Variant>.
template <class M>
std::shared_ptr<M> Make(const std::function<void(M&)>& fill) {
    auto message = std::make_shared<M>();
    fill(*message);
    return message;
}

// Builds a counter whose min, max and last all equal one sample, with the name fixed to "c". Its
// fields land at numbers 1 to 7 in the order name, id, total, count, min, max, last, and the
// expected bytes of the statistics cases rely on that order. A case that needs a field missing
// clears it afterwards.
qz::st::CounterData Counter(uint32_t id, int64_t total, int32_t sample, int32_t count) {
    qz::st::CounterData counter;
    counter.set_name("c");
    counter.set_id(id);
    counter.set_total(total);
    counter.set_count(count);
    counter.set_min(sample);
    counter.set_max(sample);
    counter.set_last(sample);
    return counter;
}

// Each case pins one message to an exact byte string in both directions. The built message must
// serialize to those bytes, and the same bytes parsed into an empty instance must serialize back
// unchanged. Expected strings are written as hex, or assembled from the field helpers where the
// hex would be long or depends on a number's encoding.
TEST(PropertySchema, EncodesExactBytesAndParsesThemBack) {
    struct Case {
        const char* name;
        MessagePtr message;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"setting rate = 30", Make<qz::cfg::ConfigurationSetting>([](auto& m) {
             m.set_name("rate");
             m.mutable_value()->set_integer(30);
         }),
         FromHex("0A 04 72 61 74 65 4A 02 10 1E")},
        {"setting with an empty value", Make<qz::cfg::ConfigurationSetting>([](auto& m) {
             m.set_name("rate");
             // Touching the value without choosing a member still makes it present, so an empty
             // record "4A 00" follows the name.
             m.mutable_value();
         }),
         FromHex("0A 04 72 61 74 65 4A 00")},
        {"unset variant", std::make_shared<qz::cfg::Variant>(), ""},
        {"float 0.0 is still a member", Make<qz::cfg::Variant>([](auto& m) { m.set_float_(0.0f); }),
         FromHex("1D 00 00 00 00")},
        {"empty string list is still a member", Make<qz::cfg::Variant>([](auto& m) { m.mutable_string_list(); }),
         FromHex("2A 00")},
        {"integer list is unpacked", Make<qz::cfg::IntList>([](auto& m) {
             // Each element carries its own key 08 rather than sharing one packed record. The -1
             // takes ten varint bytes ending in 01, because a negative number is sign-extended to
             // 64 bits before encoding.
             m.add_value(1);
             m.add_value(-1);
         }),
         FromHex("08 01 08 FF FF FF FF FF FF FF FF FF 01")},
        {"float list is unpacked", Make<qz::cfg::FloatList>([](auto& m) {
             // Key 0D is field 1 as fixed32, one per element; 1.0f goes out little-endian as 00 00
             // 80 3F.
             m.add_value(1.0f);
             m.add_value(0.0f);
         }),
         FromHex("0D 00 00 80 3F 0D 00 00 00 00")},
        {"bool list is unpacked", Make<qz::cfg::BoolList>([](auto& m) {
             m.add_value(true);
             m.add_value(false);
         }),
         FromHex("08 01 08 00")},
        {"property keeps its numbers above the gap", Make<qz::cfg::CommonProperty>([](auto& m) {
             // Label sits at field 10 (key 0x52), user_visible at 15 (key 0x78) and metadata at
             // 17, whose key 138 needs the two varint bytes 8A 01. user_visible set to false still
             // goes out as "78 00" because it was set explicitly, and the touched metadata goes
             // out as an empty record.
             m.set_name("p");
             m.set_type("t");
             m.set_label("L");
             m.set_user_visible(false);
             m.mutable_metadata();
         }),
         FromHex("0A 01 70 12 01 74 52 01 4C 78 00 8A 01 00")},
        {"field mapping with its default type left out", Make<qz::cfg::PropertyFieldMapping>([](auto& m) {
             // Type was never set, so nothing is written for field 1 even though its getter reads
             // "simple"; only the two suffixes at fields 2 and 3 appear.
             m.set_property_suffix(".");
             m.set_protobuf_field_suffix(".x");
         }),
         FromHex("12 01 2E 1A 02 2E 78")},
        {"field mapping with type set to its default", Make<qz::cfg::PropertyFieldMapping>([](auto& m) {
             // Setting type to the very value it defaults to still writes field 1. Whether a field
             // travels depends on whether it was set, not on what it holds.
             m.set_type("simple");
             m.set_property_suffix(".");
             m.set_protobuf_field_suffix(".");
         }),
         LengthField(1, "simple") + FromHex("12 01 2E 1A 01 2E")},
        {"three mapping names as three records", Make<qz::cfg::ChannelMessageMapping>([](auto& m) {
             // Each name of the repeated field 5 becomes its own length-delimited record, in the
             // order added, after fields 1 and 2.
             m.set_channel_name("c");
             m.set_protobuf_message_type("qz.ch.X");
             m.add_message_property_mappings("a");
             m.add_message_property_mappings("b");
             m.add_message_property_mappings("c");
         }),
         LengthField(1, "c") + LengthField(2, "qz.ch.X") + LengthField(5, "a") + LengthField(5, "b") +
             LengthField(5, "c")},
        {"configuration info with an empty bundle", Make<qz::sd::ConfigurationPropertyInfo>([](auto& m) {
             // Touching the bundle at field 1 writes it as the empty record "0A 00".
             m.mutable_common();
         }),
         FromHex("0A 00")},
        {"monitor info of zeros", Make<qz::sd::MonitorInfo>([](auto& m) {
             // All five values were set, so every zero is written: four varints at fields 1 to 4
             // and a four-byte float at field 5 (key 0x2D, wire type 5).
             m.set_value_1(0);
             m.set_value_2(0);
             m.set_value_3(0);
             m.set_value_4(0);
             m.set_value_5(0.0f);
         }),
         FromHex("08 00 10 00 18 00 20 00 2D 00 00 00 00")},
        {"monitor info with negatives", Make<qz::sd::MonitorInfo>([](auto& m) {
             // The expected bytes come from the field helpers, so the negatives and the int32
             // minimum are checked against the helpers' encoding of each number rather than
             // hand-written hex.
             m.set_value_1(-1);
             m.set_value_2(-2);
             m.set_value_3(0);
             m.set_value_4(std::numeric_limits<int32_t>::min());
             m.set_value_5(1.0f);
         }),
         VarintField(1, -1) + VarintField(2, -2) + VarintField(3, 0) +
             VarintField(4, std::numeric_limits<int32_t>::min()) + FloatField(5, 1.0f)},
        {"empty statistics", std::make_shared<qz::st::StatsCollection>(), ""},
        {"counter decremented by 3", Make<qz::st::StatsCollection>([](auto& m) {
             *m.add_counters() = Counter(7, -3, -3, 1);
         }),
         LengthField(1, LengthField(1, "c") + VarintField(2, 7) + VarintField(3, -3) + VarintField(4, 1) +
                            VarintField(5, -3) + VarintField(6, -3) + VarintField(7, -3))},
        {"timer beyond 32 bits", Make<qz::st::StatsCollection>([](auto& m) {
             // The total of 5000000000 and the samples of 3000000000 lie beyond the signed 32-bit
             // limit of 2147483647, so these fields must survive the round trip as 64-bit values.
             // Timers sit at field 2 of the collection, while counters sit at field 1.
             qz::st::TimerData* timer = m.add_timers();
             timer->set_name("t");
             timer->set_id(1);
             timer->set_total(5000000000LL);
             timer->set_count(2);
             timer->set_min(2000000000LL);
             timer->set_max(3000000000LL);
             timer->set_last(3000000000LL);
         }),
         LengthField(2, LengthField(1, "t") + VarintField(2, 1) + VarintField(3, 5000000000LL) + VarintField(4, 2) +
                            VarintField(5, 2000000000LL) + VarintField(6, 3000000000LL) +
                            VarintField(7, 3000000000LL))},
    };
    for (const Case& c : cases) {
        // Partial serialization skips the completeness check, so the bytes are compared even for
        // cases that lack required fields. The case name tags each failure.
        EXPECT_EQ(Hex(c.expected), Hex(c.message->SerializePartialAsString())) << c.name;
        // New() gives an empty, owned instance of the case's concrete type, so one loop parses
        // every kind of message.
        std::unique_ptr<MessageLite> parsed(c.message->New());
        // If the bytes do not parse, the comparison below would be meaningless, so the test stops
        // here instead of continuing.
        ASSERT_TRUE(parsed->ParsePartialFromString(c.expected)) << c.name;
        // Serializing the parsed copy must reproduce the input, which shows that parsing keeps
        // every field and that writing puts them back in the same order.
        EXPECT_EQ(Hex(c.expected), Hex(parsed->SerializePartialAsString())) << c.name;
    }
}

// Sets each member in turn on a variant that holds a different one. It then checks three values
// against the member's field number: the reported case, the field number in the first written key,
// and the case after parsing.
TEST(PropertySchema, VariantMemberNumberIsItsKind) {
    using Variant = qz::cfg::Variant;
    // The setters are listed in field-number order, string at 1 through named_map_list at 10,
    // because the loop treats setter i as member i + 1. The last two only touch their map, which
    // is enough to select that member.
    const std::vector<std::function<void(Variant&)>> setters = {
        [](Variant& v) { v.set_string("s"); },
        [](Variant& v) { v.set_integer(1); },
        [](Variant& v) { v.set_float_(1.0f); },
        [](Variant& v) { v.set_boolean(true); },
        [](Variant& v) { v.mutable_string_list()->add_value("s"); },
        [](Variant& v) { v.mutable_integer_list()->add_value(1); },
        [](Variant& v) { v.mutable_float_list()->add_value(1.0f); },
        [](Variant& v) { v.mutable_bool_list()->add_value(true); },
        [](Variant& v) { v.mutable_named_map(); },
        [](Variant& v) { v.mutable_named_map_list(); },
    };
    for (size_t i = 0; i < setters.size(); ++i) {
        const int member = static_cast<int>(i) + 1;
        Variant variant;
        // Start from another member so every setter also shows that it displaces it.
        if (member == 1) {
            variant.set_integer(5);
        } else {
            variant.set_string("previous");
        }
        // The setter must displace the member chosen above, or the checks below would see the
        // wrong case.
        setters[i](variant);
        EXPECT_EQ(member, variant.value_case()) << member;
        const std::string bytes = variant.SerializeAsString();
        // bytes[0] is read next, so emptiness must stop the test first. Every member writes at
        // least its key, even an empty map.
        ASSERT_FALSE(bytes.empty()) << member;
        // Only the set member travels: its key is the first byte and nothing of the old one follows.
        EXPECT_EQ(member, static_cast<unsigned char>(bytes[0]) >> 3) << member;
        Variant parsed;
        // ParseFromString also checks completeness, so each member's bytes must parse as a
        // complete variant.
        ASSERT_TRUE(parsed.ParseFromString(bytes)) << member;
        EXPECT_EQ(member, parsed.value_case()) << member;
    }
}

TEST(PropertySchema, VariantKeepsOneMemberThroughSettingParsingAndMerging) {
    qz::cfg::Variant variant;
    // Setting the integer after building a string list drops the list. Its getter then returns an
    // empty default, and only the integer goes out as field 2.
    variant.mutable_string_list()->add_value("a");
    variant.set_integer(4);
    EXPECT_EQ(qz::cfg::Variant::kInteger, variant.value_case());
    EXPECT_FALSE(variant.has_string_list());
    EXPECT_EQ(0, variant.string_list().value_size());
    EXPECT_EQ(Hex(VarintField(2, 4)), Hex(variant.SerializeAsString()));

    // Several members on the wire: the one read last wins.
    qz::cfg::Variant parsed;
    // ParseFromString clears the variant before reading, so the second parse below starts from
    // nothing rather than merging with the integer read here.
    ASSERT_TRUE(parsed.ParseFromString(LengthField(1, "text") + VarintField(2, 9)));
    EXPECT_EQ(qz::cfg::Variant::kInteger, parsed.value_case());
    EXPECT_EQ(9, parsed.integer());
    ASSERT_TRUE(parsed.ParseFromString(VarintField(2, 9) + LengthField(1, "text")));
    EXPECT_EQ(qz::cfg::Variant::kString, parsed.value_case());
    EXPECT_EQ("text", parsed.string());

    // A list merged into a list of the same kind appends; another kind replaces.
    qz::cfg::Variant target;
    target.mutable_integer_list()->add_value(1);
    qz::cfg::Variant source;
    source.mutable_integer_list()->add_value(2);
    source.mutable_integer_list()->add_value(3);
    // Merging [2, 3] into [1] yields [1, 2, 3], so value(2) is 3.
    target.MergeFrom(source);
    ASSERT_EQ(3, target.integer_list().value_size());
    EXPECT_EQ(3, target.integer_list().value(2));
    qz::cfg::Variant text;
    text.set_string("x");
    // The source holds a string, so the merge swaps out the whole integer list rather than
    // combining anything.
    target.MergeFrom(text);
    EXPECT_EQ(qz::cfg::Variant::kString, target.value_case());

    target.Clear();
    EXPECT_EQ(qz::cfg::Variant::VALUE_NOT_SET, target.value_case());
}

// Each default below is read through its getter while has_ reports false. It is not written, and
// it comes back after Clear.
TEST(PropertySchema, DefaultsReadWithoutTravelling) {
    qz::cfg::SimpleType simple;
    simple.set_name("t");
    simple.set_base_type("integer");
    // Unset, the handling reads CLAMP and nothing is written for field 6.
    EXPECT_EQ(qz::cfg::OUT_OF_RANGE_HANDLING_CLAMP, simple.out_of_range_handling());
    EXPECT_FALSE(simple.has_out_of_range_handling());
    EXPECT_EQ(Hex(LengthField(1, "t") + LengthField(2, "integer")), Hex(simple.SerializeAsString()));
    // The enum value numbered 0, once set explicitly, is written as VarintField(6, 0) even though
    // its number is zero.
    simple.set_out_of_range_handling(qz::cfg::OUT_OF_RANGE_HANDLING_0);
    EXPECT_EQ(Hex(LengthField(1, "t") + LengthField(2, "integer") + VarintField(6, 0)), Hex(simple.SerializeAsString()));
    simple.Clear();
    EXPECT_EQ(qz::cfg::OUT_OF_RANGE_HANDLING_CLAMP, simple.out_of_range_handling());

    qz::cfg::CommonProperty property;
    // user_visible reads true while unset; setting false and then clearing brings true back.
    EXPECT_TRUE(property.user_visible());
    property.set_user_visible(false);
    property.Clear();
    EXPECT_TRUE(property.user_visible());

    qz::cfg::Enumerant enumerant;
    EXPECT_TRUE(enumerant.user_visible());

    qz::cfg::PropertyFieldMapping mapping;
    // type reads "simple" while unset, after Clear, and after parsing input that has no field 1.
    EXPECT_EQ("simple", mapping.type());
    EXPECT_FALSE(mapping.has_type());
    mapping.set_type("other");
    mapping.Clear();
    EXPECT_EQ("simple", mapping.type());
    ASSERT_TRUE(mapping.ParseFromString(LengthField(2, ".a") + LengthField(3, ".b")));
    EXPECT_EQ("simple", mapping.type());

    // A property read without its definition reports the default one, which is incomplete.
    qz::cfg::ConfigurationProperty configurationProperty;
    // Empty input parses only in partial mode, since the result lacks its definition.
    ASSERT_TRUE(configurationProperty.ParsePartialFromString(""));
    // The absent definition reads as its default instance: empty name and type, with user_visible
    // true.
    EXPECT_EQ("", configurationProperty.common_property().name());
    EXPECT_EQ("", configurationProperty.common_property().type());
    EXPECT_TRUE(configurationProperty.common_property().user_visible());
    EXPECT_FALSE(configurationProperty.IsInitialized());
}

// Checks each case with IsInitialized, which requires the required fields of the message and of
// every sub-message that is set. The check reaches any depth, including oneof members of the
// variant and elements of repeated fields.
TEST(PropertySchema, CompletenessDescendsIntoEverySetSubMessage) {
    // A map entry with a value but no key. It is used directly and nested inside settings, types
    // and properties, to show the missing key is found at any depth.
    auto entryWithoutKey = [](qz::cfg::NamedMap& map) { map.add_members()->mutable_value()->set_integer(1); };
    // A key plus a touched value with no member chosen counts as complete, so the value must be
    // present while its member is not required.
    auto fullEntry = [](qz::cfg::NamedMap& map) {
        qz::cfg::NamedMapFieldEntry* entry = map.add_members();
        entry->set_key("k");
        entry->mutable_value();
    };
    // withLabel chooses between the complete and the label-less category, and the cases show path
    // alone is not enough.
    auto category = [](qz::cfg::PropertyCategory& c, bool withLabel) {
        c.set_path("a/b");
        if (withLabel) {
            c.set_label("B");
        }
    };
    // Name and type are enough for a complete definition here. The cases that drop either one
    // become incomplete.
    auto commonProperty = [](qz::cfg::CommonProperty& p) {
        p.set_name("p");
        p.set_type("integer");
    };
    // A group with name and label and no entries is complete on its own.
    auto group = [](qz::cfg::DevicePropertyGroup& g) {
        g.set_name("g");
        g.set_label("G");
    };

    struct Case {
        const char* name;
        MessagePtr message;
        bool complete;
    };
    const std::vector<Case> cases = {
        {"entry whose value is present but unset", Make<qz::cfg::NamedMap>(fullEntry), true},
        {"entry without value", Make<qz::cfg::NamedMapFieldEntry>([](auto& m) { m.set_key("k"); }), false},
        {"entry without key", Make<qz::cfg::NamedMap>(entryWithoutKey), false},
        {"setting holding a map with a keyless entry", Make<qz::cfg::ConfigurationSetting>([&](auto& m) {
             m.set_name("s");
             // The keyless entry sits inside the variant's named_map member, so the check descends
             // through the oneof.
             entryWithoutKey(*m.mutable_value()->mutable_named_map());
         }),
         false},
        {"setting holding a map list with a keyless entry", Make<qz::cfg::ConfigurationSetting>([&](auto& m) {
             m.set_name("s");
             // Here the keyless entry sits in one element of the named_map_list member.
             entryWithoutKey(*m.mutable_value()->mutable_named_map_list()->add_value());
         }),
         false},
        {"setting without value", Make<qz::cfg::ConfigurationSetting>([](auto& m) { m.set_name("s"); }), false},
        {"setting without name", Make<qz::cfg::ConfigurationSetting>([](auto& m) { m.mutable_value(); }), false},
        {"configuration property whose definition lacks its type",
         Make<qz::cfg::ConfigurationProperty>([](auto& m) { m.mutable_common_property()->set_name("p"); }), false},
        {"constant without value", Make<qz::cfg::Constant>([](auto& m) { m.set_name("c"); }), false},
        {"simple type whose limit holds a keyless entry", Make<qz::cfg::SimpleType>([&](auto& m) {
             m.set_name("t");
             m.set_base_type("namedMap");
             entryWithoutKey(*m.mutable_lower_limit()->mutable_named_map());
         }),
         false},
        {"enumeration with a nameless enumerant", Make<qz::cfg::Enumeration>([](auto& m) {
             m.set_name("e");
             // The enumerant has a label but no name.
             m.add_enumerants()->set_label("L");
         }),
         false},
        {"array type without element type", Make<qz::cfg::ArrayType>([](auto& m) {
             m.set_name("a");
             m.set_label("A");
         }),
         false},
        {"property whose metadata holds a keyless entry", Make<qz::cfg::CommonProperty>([&](auto& m) {
             commonProperty(m);
             // The keyless entry is inside the property's metadata map.
             entryWithoutKey(*m.mutable_metadata());
         }),
         false},
        {"bundle whose category lacks its label", Make<qz::cfg::CommonPropertyInfo>([&](auto& m) {
             category(*m.add_categories(), true);
             // One label-less category makes the whole bundle incomplete even though the first
             // category is complete.
             category(*m.add_categories(), false);
         }),
         false},
        {"bundle of complete categories", Make<qz::cfg::CommonPropertyInfo>([&](auto& m) {
             category(*m.add_categories(), true);
         }),
         true},
        {"group with name and label only", Make<qz::cfg::DevicePropertyGroup>(group), true},
        {"group without label", Make<qz::cfg::DevicePropertyGroup>([](auto& m) { m.set_name("g"); }), false},
        {"group whose only entry lacks its property", Make<qz::cfg::DevicePropertyGroup>([&](auto& m) {
             group(m);
             // The entry has a name but no property.
             m.add_properties()->set_name("p");
         }),
         false},
        {"group whose property lacks its definition's name", Make<qz::cfg::DevicePropertyGroup>([&](auto& m) {
             group(m);
             qz::cfg::DevicePropertyEntry* entry = m.add_properties();
             entry->set_name("p");
             // The definition has a type but no name.
             entry->mutable_property()->mutable_common_property()->set_type("integer");
         }),
         false},
        {"group with a complete property", Make<qz::cfg::DevicePropertyGroup>([&](auto& m) {
             group(m);
             qz::cfg::DevicePropertyEntry* entry = m.add_properties();
             entry->set_name("p");
             commonProperty(*entry->mutable_property()->mutable_common_property());
         }),
         true},
        {"group whose channel mapping lacks its message type", Make<qz::cfg::DevicePropertyGroup>([&](auto& m) {
             group(m);
             // The channel mapping has a channel name but no protobuf message type.
             m.add_channel_message_mappings()->set_channel_name("c");
         }),
         false},
        {"message mapping whose field mapping lacks a suffix", Make<qz::cfg::MessagePropertyMapping>([](auto& m) {
             m.set_name("m");
             // The field mapping has a property suffix but no protobuf field suffix.
             m.add_field_mappings()->set_property_suffix(".");
         }),
         false},
        {"configuration info without its bundle", std::make_shared<qz::sd::ConfigurationPropertyInfo>(), false},
        {"configuration info whose property is incomplete", Make<qz::sd::ConfigurationPropertyInfo>([](auto& m) {
             m.mutable_common();
             // The bundle is present, but the empty property entry lacks its definition.
             m.add_properties();
         }),
         false},
        {"configuration info with a complete property", Make<qz::sd::ConfigurationPropertyInfo>([&](auto& m) {
             m.mutable_common();
             commonProperty(*m.add_properties()->mutable_common_property());
         }),
         true},
        {"monitor info with four of five", Make<qz::sd::MonitorInfo>([](auto& m) {
             // value_5 is never set, and missing any one of the five makes the record incomplete.
             m.set_value_1(1);
             m.set_value_2(2);
             m.set_value_3(3);
             m.set_value_4(4);
         }),
         false},
        {"statistics whose counter lacks its last sample", Make<qz::st::StatsCollection>([](auto& m) {
             *m.add_counters() = Counter(1, 1, 1, 1);
             *m.add_counters() = Counter(2, 1, 1, 1);
             // Clearing last on the second counter alone makes the whole collection incomplete.
             m.mutable_counters(1)->clear_last();
         }),
         false},
        {"statistics whose timer lacks its id", Make<qz::st::StatsCollection>([](auto& m) {
             // Only the id is missing; every other field is set, zeros included.
             qz::st::TimerData* timer = m.add_timers();
             timer->set_name("t");
             timer->set_total(0);
             timer->set_count(0);
             timer->set_min(0);
             timer->set_max(0);
             timer->set_last(0);
         }),
         false},
        {"statistics with two counters of one id", Make<qz::st::StatsCollection>([](auto& m) {
             *m.add_counters() = Counter(1, 1, 1, 1);
             *m.add_counters() = Counter(1, 2, 2, 1);
         }),
         true},
    };
    for (const Case& c : cases) {
        // The last case shows that two counters sharing id 1 still count as complete: completeness
        // checks presence, not uniqueness.
        EXPECT_EQ(c.complete, c.message->IsInitialized()) << c.name;
        // A receiver refuses what a sender may not send.
        std::unique_ptr<MessageLite> parsed(c.message->New());
        // Partial serialization yields bytes even for incomplete messages. ParseFromString returns
        // false when its result is incomplete, so the parse result must match the expected
        // completeness.
        EXPECT_EQ(c.complete, parsed->ParseFromString(c.message->SerializePartialAsString())) << c.name;
    }
}

// Fields the schema does not declare, enum numbers outside the declared values and wrongly typed
// fields are all kept as unknown data. They are written back after the known fields, which go out
// in field-number order whatever the input order was.
TEST(PropertySchema, UndeclaredDataAndOutOfRangeEnumsTravelOnAfterKnownFields) {
    const std::string rate = LengthField(1, "rate");
    // The setting's value at field 9, holding the integer 30 at its member field 2.
    const std::string thirty = LengthField(9, VarintField(2, 30));
    struct Case {
        const char* name;
        MessagePtr message;
        std::string input;
        std::string output;
        bool complete;
    };
    const std::vector<Case> cases = {
        {"setting with an unassigned field first", std::make_shared<qz::cfg::ConfigurationSetting>(),
         VarintField(5, 7) + thirty + rate, rate + thirty + VarintField(5, 7), true},
        {"property with a field in the unassigned gap", std::make_shared<qz::cfg::CommonProperty>(),
         LengthField(1, "p") + LengthField(5, "x") + LengthField(2, "t") + LengthField(10, "L"),
         LengthField(1, "p") + LengthField(2, "t") + LengthField(10, "L") + LengthField(5, "x"), true},
        {"simple type with out-of-range handling 3", std::make_shared<qz::cfg::SimpleType>(),
         LengthField(1, "t") + LengthField(2, "float") + VarintField(6, 3) + LengthField(3, FloatField(3, 1.0f)),
         LengthField(1, "t") + LengthField(2, "float") + LengthField(3, FloatField(3, 1.0f)) + VarintField(6, 3), true},
        {"packed integer list comes back unpacked", std::make_shared<qz::cfg::IntList>(),
         LengthField(1, Varint(1) + Varint(300) + Varint(static_cast<uint64_t>(-1))),
         VarintField(1, 1) + VarintField(1, 300) + VarintField(1, -1), true},
        {"packed float list comes back unpacked", std::make_shared<qz::cfg::FloatList>(),
         LengthField(1, Fixed32(1.0f) + Fixed32(2.0f)), FloatField(1, 1.0f) + FloatField(1, 2.0f), true},
        {"packed bool list comes back unpacked", std::make_shared<qz::cfg::BoolList>(),
         LengthField(1, Varint(1) + Varint(0)), VarintField(1, 1) + VarintField(1, 0), true},
        {"suffix with the wrong wire type is kept but does not count", std::make_shared<qz::cfg::PropertyFieldMapping>(),
         VarintField(2, 5) + LengthField(3, "."), LengthField(3, ".") + VarintField(2, 5), false},
        {"counter with an extra field", std::make_shared<qz::st::CounterData>(),
         VarintField(8, 1) + LengthField(1, "c") + VarintField(2, 1) + VarintField(3, 0) + VarintField(4, 0) +
             VarintField(5, 0) + VarintField(6, 0) + VarintField(7, 0),
         LengthField(1, "c") + VarintField(2, 1) + VarintField(3, 0) + VarintField(4, 0) + VarintField(5, 0) +
             VarintField(6, 0) + VarintField(7, 0) + VarintField(8, 1),
         true},
        {"device property with an extra field", std::make_shared<qz::cfg::DeviceProperty>(),
         LengthField(7, "z") + LengthField(1, LengthField(1, "p") + LengthField(2, "t")),
         LengthField(1, LengthField(1, "p") + LengthField(2, "t")) + LengthField(7, "z"), true},
    };
    for (const Case& c : cases) {
        std::unique_ptr<MessageLite> parsed(c.message->New());
        // A partial parse is needed because the wrongly typed suffix case yields an incomplete
        // message, which a complete parse would reject.
        ASSERT_TRUE(parsed->ParsePartialFromString(c.input)) << c.name;
        // Only the suffix case is incomplete. Its field 2 arrives as a varint while declared as a
        // string, so it is stored as unknown data and property_suffix stays unset.
        EXPECT_EQ(c.complete, parsed->IsInitialized()) << c.name;
        // Packed input comes back with one key per element. For example, the packed 1, 300 and -1
        // become three separate field-1 varints.
        EXPECT_EQ(Hex(c.output), Hex(parsed->SerializePartialAsString())) << c.name;
        // A copy carries the undeclared data too.
        std::unique_ptr<MessageLite> copy(c.message->New());
        // The parsed message is merged into a fresh instance of the same type, since both come
        // from New() on the case's message.
        copy->CheckTypeAndMergeFrom(*parsed);
        EXPECT_EQ(Hex(c.output), Hex(copy->SerializePartialAsString())) << c.name;
    }

    // The out-of-range number 3 does not become the field's value: has_ stays false and the getter
    // reads the default CLAMP. The number itself still travels as unknown data, as the table above
    // shows.
    qz::cfg::SimpleType simple;
    ASSERT_TRUE(simple.ParseFromString(LengthField(1, "t") + LengthField(2, "float") + VarintField(6, 3)));
    EXPECT_FALSE(simple.has_out_of_range_handling());
    EXPECT_EQ(qz::cfg::OUT_OF_RANGE_HANDLING_CLAMP, simple.out_of_range_handling());
}

}  // namespace

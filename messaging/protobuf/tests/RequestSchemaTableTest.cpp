// Checks every message of the request schema through one table keyed by full type name, the
// way the server's dispatcher finds a request's class: names, declaration order, field numbers,
// wire types, labels, defaults, and encoding and decoding by name.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <google/protobuf/stubs/logging.h>

#include "RequestSchemaCatalog.h"
#include "RequestWire.h"

namespace {

using requestschema::Label;
using requestschema::MessageCase;
using requestschema::RequestSchemaMessages;
using requestwire::Hex;

std::string SchemaPath() {
    return std::string(TESSARY_SOURCE_DIR) + "/messaging/protobuf/tsyrequests.proto";
}

// Full names of the messages that the schema file declares, in declaration order.
std::vector<std::string> DeclaredMessages(const std::string& path) {
    std::ifstream in(path);
    std::string text, line;
    while (std::getline(in, line)) {
        text += line.substr(0, line.find("//")) + "\n";
    }
    std::string spaced;
    for (char c : text) {
        if (c == '{' || c == '}' || c == ';') {
            spaced += std::string(" ") + c + " ";
        } else {
            spaced += c;
        }
    }
    std::istringstream tokens(spaced);
    std::vector<std::string> scopes;  // message names, "" for enum and oneof blocks
    std::vector<std::string> names;
    std::string token, pending;
    bool pendingMessage = false;
    while (tokens >> token) {
        if (token == "message" || token == "enum" || token == "oneof") {
            pendingMessage = token == "message";
            tokens >> pending;
        } else if (token == "{") {
            if (pendingMessage) {
                std::string full = "qz.tsy";
                for (const auto& scope : scopes) {
                    full += "." + scope;
                }
                names.push_back(full + "." + pending);
            }
            scopes.push_back(pendingMessage ? pending : "");
            pendingMessage = false;
        } else if (token == "}") {
            scopes.pop_back();
        }
    }
    return names;
}

std::string Serialized(const google::protobuf::MessageLite& message) {
    std::string bytes;
    EXPECT_TRUE(message.SerializePartialToString(&bytes)) << message.GetTypeName();
    return bytes;
}

TEST(RequestSchemaTable, ListsEveryDeclaredMessageInOrderUnderItsFullName) {
    const auto& catalog = RequestSchemaMessages();
    std::vector<std::string> names;
    for (const auto& entry : catalog) {
        names.push_back(entry.name);
        EXPECT_EQ(entry.instance().GetTypeName(), entry.name);
        EXPECT_EQ(entry.New()->GetTypeName(), entry.name);
    }
    ASSERT_EQ(catalog.size(), 168u);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 168u);
    EXPECT_EQ(DeclaredMessages(SchemaPath()), names) << "read from " << SchemaPath();

    int topLevel = 0, replies = 0, errors = 0, others = 0, fieldless = 0;
    for (const auto& name : names) {
        std::string inner = name.substr(std::string("qz.tsy.").size());
        std::string nested = inner.find('.') == std::string::npos ? "" : inner.substr(inner.find('.') + 1);
        (nested.empty() ? topLevel : nested == "Reply" ? replies : nested == "Error" ? errors : others)++;
    }
    for (const auto& entry : catalog) {
        fieldless += entry.fields.empty() ? 1 : 0;
    }
    EXPECT_EQ(topLevel, 73);  // 71 requests and two records
    EXPECT_EQ(replies, 71);
    EXPECT_EQ(errors, 23);
    EXPECT_EQ(others, 1);  // GetPortableSharedMemoryConfiguration.NotPortable
    EXPECT_EQ(fieldless, 49);
}

TEST(RequestSchemaTable, FieldlessMessagesEncodeEmptyAndDecodeFromEmpty) {
    for (const auto& entry : RequestSchemaMessages()) {
        if (!entry.fields.empty()) {
            continue;
        }
        auto message = entry.New();
        EXPECT_TRUE(message->IsInitialized()) << entry.name;
        EXPECT_EQ(message->SerializeAsString(), "") << entry.name;
        EXPECT_TRUE(message->ParseFromString("")) << entry.name;
    }
}

TEST(RequestSchemaTable, EveryFieldStartsUnsetAndEncodesUnderItsNumberAndWireType) {
    for (const auto& entry : RequestSchemaMessages()) {
        for (const auto& field : entry.fields) {
            SCOPED_TRACE(entry.name + " field " + std::to_string(field.number));
            auto message = entry.New();
            EXPECT_TRUE(field.isDefault(*message));
            EXPECT_TRUE(field.isDefault(entry.instance()));

            field.set(*message);
            EXPECT_FALSE(field.isDefault(*message));
            std::string bytes = Serialized(*message);
            ASSERT_FALSE(bytes.empty());
            // All numbers are below 16, so every tag is one byte.
            EXPECT_EQ(static_cast<unsigned char>(bytes[0]), field.number << 3 | field.wireType) << Hex(bytes);

            // The field alone decodes back into the same bytes.
            auto decoded = entry.New();
            ASSERT_TRUE(decoded->ParsePartialFromString(bytes));
            EXPECT_EQ(Hex(Serialized(*decoded)), Hex(bytes));
        }
    }
}

TEST(RequestSchemaTable, RequiredFieldsAloneDecideWhetherAMessageIsComplete) {
    google::protobuf::LogSilencer quiet;  // every refused decode logs an error
    int requiredFields = 0;
    for (const auto& entry : RequestSchemaMessages()) {
        bool anyRequired = false;
        for (size_t left = 0; left < entry.fields.size(); ++left) {
            const auto& omitted = entry.fields[left];
            if (omitted.label == Label::OneOf) {
                continue;
            }
            SCOPED_TRACE(entry.name + " without field " + std::to_string(omitted.number));
            auto message = entry.New();
            for (size_t i = 0; i < entry.fields.size(); ++i) {
                if (i != left) {
                    entry.fields[i].set(*message);
                }
            }
            bool required = omitted.label == Label::Required;
            anyRequired = anyRequired || required;
            requiredFields += required ? 1 : 0;
            EXPECT_EQ(message->IsInitialized(), !required);

            // The runtime encodes incomplete messages all the same (its check is debug-only), so
            // refusing them is the sender's business; the receiver's full decode refuses them.
            std::string bytes = Serialized(*message);
            auto decoded = entry.New();
            EXPECT_EQ(decoded->ParseFromString(bytes), !required);
            EXPECT_TRUE(decoded->ParsePartialFromString(bytes));
        }
        // A fresh message is complete exactly when no field is required.
        EXPECT_EQ(entry.New()->IsInitialized(), !anyRequired) << entry.name;
        EXPECT_EQ(entry.New()->ParseFromString(""), !anyRequired) << entry.name;
    }
    EXPECT_EQ(requiredFields, 127);
}

// Senders write repeated numbers unpacked, but a peer may send them packed.
TEST(RequestSchemaTable, RepeatedNumbersAlsoDecodeFromThePackedForm) {
    int repeatedNumbers = 0;
    for (const auto& entry : RequestSchemaMessages()) {
        for (const auto& field : entry.fields) {
            if (field.label != Label::Repeated || field.wireType != requestwire::kVarint) {
                continue;
            }
            SCOPED_TRACE(entry.name + " field " + std::to_string(field.number));
            ++repeatedNumbers;
            auto message = entry.New();
            field.set(*message);
            field.set(*message);
            std::string unpacked = Serialized(*message);
            // Each element is a one-byte tag and its varint; packing drops the tags.
            size_t half = unpacked.size() / 2;
            std::string values = unpacked.substr(1, half - 1) + unpacked.substr(half + 1);
            std::string packed = requestwire::Wire().Bytes(field.number, values);

            auto decoded = entry.New();
            ASSERT_TRUE(decoded->ParsePartialFromString(packed)) << Hex(packed);
            EXPECT_EQ(Hex(Serialized(*decoded)), Hex(unpacked));
        }
    }
    EXPECT_EQ(repeatedNumbers, 6);
}

// A receiver has only the type name and the bytes; the name picks the class to decode into.
TEST(RequestSchemaTable, EveryMessageDecodesByItsFullTypeName) {
    std::map<std::string, const MessageCase*> byName;
    for (const auto& entry : RequestSchemaMessages()) {
        byName[entry.name] = &entry;
    }
    for (const auto& sender : RequestSchemaMessages()) {
        auto sent = sender.Filled();
        ASSERT_TRUE(sent->IsInitialized()) << sender.name;
        std::string bytes;
        ASSERT_TRUE(sent->SerializeToString(&bytes)) << sender.name;

        auto found = byName.find(sent->GetTypeName());
        ASSERT_NE(found, byName.end()) << sent->GetTypeName();
        auto received = found->second->New();
        ASSERT_TRUE(received->ParseFromString(bytes)) << sender.name;
        EXPECT_EQ(received->GetTypeName(), sender.name);
        EXPECT_EQ(Hex(received->SerializeAsString()), Hex(bytes)) << sender.name;
    }
}

}  // namespace

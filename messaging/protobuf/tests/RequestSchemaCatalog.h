// Every message of the client protocol's request schema, keyed by its full type name, with a
// description of each field that the tests check the generated classes against: number, label,
// wire type, how to set a sample value and how its unset state reads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message_lite.h>

namespace requestschema {

enum class Label { Required, Optional, Repeated, OneOf };

struct FieldCase {
    int number;
    Label label;
    int wireType;
    // Writes one valid sample value (one element for a repeated field).
    void (*set)(google::protobuf::MessageLite& message);
    // True while the field is unset and its getter reads the implicit default.
    bool (*isDefault)(const google::protobuf::MessageLite& message);
};

struct MessageCase {
    std::string name;
    const google::protobuf::MessageLite& (*instance)();
    std::vector<FieldCase> fields;

    std::unique_ptr<google::protobuf::MessageLite> New() const {
        return std::unique_ptr<google::protobuf::MessageLite>(instance().New());
    }
    // A new message with every field set (the last member of a oneof wins).
    std::unique_ptr<google::protobuf::MessageLite> Filled() const {
        auto message = New();
        for (const auto& field : fields) {
            field.set(*message);
        }
        return message;
    }
};

// All messages of the schema, in declaration order.
const std::vector<MessageCase>& RequestSchemaMessages();

}  // namespace requestschema

// YAML on libyaml's event API with a value tree of our own. Scalars keep
// their text, style and tag exactly as read, so a subscription's proxy record
// is written back into the core's configuration as the subscription wrote
// it, while callers can still ask what type a scalar has under the YAML 1.2
// core schema. Aliases are expanded on reading within a budget.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zk::yaml {

enum class Kind : uint8_t { Scalar, Seq, Map };

// Auto is for values we make ourselves: plain when the text reads back as a
// string, quoted otherwise.
enum class Style : uint8_t { Auto, Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

// What a scalar resolves to under the core schema (explicit tags win).
enum class ScalarType : uint8_t { Null, Bool, Int, Float, Str, Other };

class Node {
public:
    Node() = default;  // the empty plain scalar, which is null
    Node(const Node& other);
    Node(Node&& other) noexcept;
    Node& operator=(const Node& other);
    Node& operator=(Node&& other) noexcept;
    ~Node();

    static Node str(std::string text);  // always reads back as a string
    static Node plain(std::string text);
    static Node scalar(std::string text, Style style);
    static Node integer(int64_t v);
    static Node boolean(bool v);
    static Node seq();
    static Node map();

    Kind kind() const { return kind_; }
    bool isScalar() const { return kind_ == Kind::Scalar; }
    bool isSeq() const { return kind_ == Kind::Seq; }
    bool isMap() const { return kind_ == Kind::Map; }

    // Scalars.
    const std::string& text() const { return text_; }
    Style style() const { return style_; }
    const std::string& tag() const;  // empty when the node has none
    void setTag(std::string_view tag);  // any kind of node; empty removes it
    ScalarType scalarType() const;
    bool isText() const { return kind_ == Kind::Scalar && scalarType() == ScalarType::Str; }
    // The text when the scalar is a string under the core schema, else empty.
    std::string textOr(std::string fallback = {}) const;

    // Sequences: items. Maps: keys and values alternate.
    const std::vector<Node>& children() const { return children_; }
    std::vector<Node>& children() { return children_; }
    size_t size() const { return kind_ == Kind::Map ? children_.size() / 2 : children_.size(); }

    Node& push(Node n);                          // sequences
    Node& set(std::string_view key, Node value);  // maps: replaces the value of a key or appends
    const Node* find(std::string_view key) const;  // maps: first entry whose key text matches
    Node* find(std::string_view key);

private:
    friend class Builder;
    Kind kind_ = Kind::Scalar;
    Style style_ = Style::Plain;
    // Tags are rare: an index into a process-wide table keeps every node
    // small (a subscription has hundreds of thousands of them). Each node
    // holds a reference on its entry, so the table only has the tags of
    // nodes that are alive.
    uint32_t tag_ = 0;
    std::string text_;
    std::vector<Node> children_;
};

struct ParseLimits {
    size_t maxDepth = 256;
    // Different tags in one document.
    size_t maxTags = 4096;
    // Aliases may add at most this many bytes (nodes and text) beyond the
    // document's own size, times its size.
    size_t expansionFactor = 8;
    size_t expansionSlack = 1 << 20;
};

// Parses the first document of text. An empty text gives a null scalar.
Result<Node> parse(std::string_view text, const ParseLimits& limits = {});

// Writes a block-style document, two-space indent, UTF-8 unescaped.
Result<std::string> emit(const Node& root);

// Core-schema resolution of a plain scalar's text.
ScalarType resolvePlain(std::string_view text);

}  // namespace zk::yaml

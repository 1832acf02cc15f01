// YAML on libyaml's event API with a value tree of our own. Scalars keep
// their text, style and tag exactly as read, so a subscription's proxy record
// is written back into the core's configuration as the subscription wrote
// it, while callers can still ask what type a scalar has under the YAML 1.2
// core schema. Aliases are expanded on reading within a budget. Writing is
// our own: the bytes libyaml's emitter would give, straight into one buffer.
#pragma once

#include <cstdint>
#include <functional>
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
    Node() : text_() {}  // the empty plain scalar, which is null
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

    // Scalars. A collection's text is empty.
    const std::string& text() const { return kind_ == Kind::Scalar ? text_ : noText(); }
    Style style() const { return style_; }
    const std::string& tag() const;  // empty when the node has none
    void setTag(std::string_view tag);  // any kind of node; empty removes it
    ScalarType scalarType() const;
    bool isText() const { return kind_ == Kind::Scalar && scalarType() == ScalarType::Str; }
    // The text when the scalar is a string under the core schema, else empty.
    std::string textOr(std::string fallback = {}) const;

    // Sequences: items. Maps: keys and values alternate. A scalar has none,
    // and what is put into them is dropped.
    const std::vector<Node>& children() const { return kind_ == Kind::Scalar ? noChildren() : children_; }
    std::vector<Node>& children();
    size_t size() const {
        return kind_ == Kind::Scalar ? 0 : kind_ == Kind::Map ? children_.size() / 2 : children_.size();
    }

    Node& push(Node n);                          // sequences
    Node& set(std::string_view key, Node value);  // maps: replaces the value of a key or appends
    const Node* find(std::string_view key) const;  // maps: first entry whose key text matches
    Node* find(std::string_view key);

private:
    friend class Builder;
    static const std::string& noText();
    static const std::vector<Node>& noChildren();
    void setKind(Kind kind);  // drops the text or the children
    void destroy();

    Kind kind_ = Kind::Scalar;
    Style style_ = Style::Plain;
    // Tags are rare: an index into a process-wide table keeps every node
    // small (a subscription has hundreds of thousands of them). Each node
    // holds a reference on its entry, so the table only has the tags of
    // nodes that are alive.
    uint32_t tag_ = 0;
    // A scalar has its text, a collection its children, never both: 40
    // bytes a node instead of 64. Fresh memory is what a large
    // subscription's parse costs most.
    union {
        std::string text_;
        std::vector<Node> children_;
    };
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

// As parse, but the items of the sequence under the root mapping's first
// key of that text go to take one by one, each as soon as it is read, and
// that sequence stays empty in the tree: a long list is read in one pass and
// never held twice. A sequence with an anchor stays whole in the tree, as
// aliases may copy it.
Result<Node> parseTaking(std::string_view text, std::string_view key, const std::function<void(Node&&)>& take,
                         const ParseLimits& limits = {});

// Writes a block-style document, two-space indent, UTF-8 unescaped.
Result<std::string> emit(const Node& root);

// The same document through libyaml's own emitter: what the Writer is held
// to, byte for byte, by the tests and the fuzz harness.
Result<std::string> emitThroughLibyaml(const Node& root);

// Writes one document straight into a buffer, node by node, without a tree:
// the bytes libyaml's emitter writes with emit()'s settings (block style, an
// empty collection as [] or {}, a scalar in its own style where that reads
// back the same and quoted where not, no line width), without its events and
// their copies. A collection is told its size up front, as libyaml looks
// ahead for empty ones. Texts must be UTF-8, as libyaml demands; finish()
// reports the first one that was not, with emit()'s error.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Mappings take key and value alternately. The size is the number of
    // entries, or any number above zero where that is not known yet: only
    // an empty collection is written differently. Every collection ends
    // with end(), an empty one too.
    void beginSeq(size_t items, std::string_view tag = {});
    void beginMap(size_t entries, std::string_view tag = {});
    void end();
    void scalar(std::string_view text, Style style, std::string_view tag = {});
    void str(std::string_view text) { scalar(text, Style::Auto); }  // as Node::str
    void plain(std::string_view text) { scalar(text, Style::Plain); }
    void node(const Node& n);
    // Ends the document.
    Error finish();

private:
    struct Frame {
        bool map;
        bool value;      // a mapping's next node is a value
        bool simpleKey;  // the current key was written as a simple key
        int indent;      // the indent to go back to at the end
        char flowEnd;    // an empty collection's closing bracket, else 0
    };
    struct TagParts;
    bool tagParts(std::string_view tag, TagParts& parts);
    void open(bool simpleKey);
    void close();
    void writeIndent();
    void indicator(std::string_view text, bool needWhitespace, bool isWhitespace, bool isIndention);
    void writeTag(const TagParts& parts);
    void putBreak();
    void fail(const char* problem);

    std::string& out_;
    std::vector<Frame> stack_;
    Error err_;
    int64_t column_ = 0;
    int indent_ = -1;
    int openEnded_ = 0;
    bool whitespace_ = true;
    bool indention_ = true;
    bool mappingContext_ = false;
    bool simpleKeyContext_ = false;
};

// Core-schema resolution of a plain scalar's text.
ScalarType resolvePlain(std::string_view text);

}  // namespace zk::yaml

#include "base/yaml.h"

#include <yaml.h>

#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace zk::yaml {

namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";
// The tag table: index 0 is "no tag". Each node with a tag holds one
// reference on its entry; an entry goes when the last node that has it goes,
// and its slot is used again. So the table only ever holds the tags of nodes
// alive, and what one document brought never counts against the next.
struct TagTable {
    struct Entry {
        std::unique_ptr<std::string> name;  // stays put while referred to
        size_t refs = 0;
    };
    std::mutex mu;  // guards all three members
    std::vector<Entry> entries;
    std::vector<uint32_t> unused;
    std::unordered_map<std::string_view, uint32_t> index;  // views of the names
    TagTable() { entries.push_back({std::make_unique<std::string>(), 0}); }
};

// Never destroyed: nodes in static storage let go of their tags at exit.
TagTable& tags() {
    static TagTable* t = new TagTable;
    return *t;
}

uint32_t acquireTag(std::string_view tag) {
    TagTable& t = tags();
    std::lock_guard lock(t.mu);
    if (auto it = t.index.find(tag); it != t.index.end()) {
        ++t.entries[it->second].refs;
        return it->second;
    }
    uint32_t id = 0;
    if (!t.unused.empty()) {
        id = t.unused.back();
        t.unused.pop_back();
    } else {
        id = static_cast<uint32_t>(t.entries.size());
        t.entries.emplace_back();
    }
    TagTable::Entry& e = t.entries[id];
    e.name = std::make_unique<std::string>(tag);
    e.refs = 1;
    t.index.emplace(*e.name, id);
    return id;
}

void retainTag(uint32_t id) {
    TagTable& t = tags();
    std::lock_guard lock(t.mu);
    ++t.entries[id].refs;
}

void releaseTag(uint32_t id) {
    TagTable& t = tags();
    std::lock_guard lock(t.mu);
    TagTable::Entry& e = t.entries[id];
    if (--e.refs) return;
    t.index.erase(*e.name);
    e.name.reset();
    t.unused.push_back(id);
}

bool isDigits(std::string_view s, bool (*ok)(char)) {
    if (s.empty()) return false;
    for (char c : s)
        if (!ok(c)) return false;
    return true;
}
bool dec(char c) { return c >= '0' && c <= '9'; }
bool oct(char c) { return c >= '0' && c <= '7'; }
bool hex(char c) { return dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isCoreFloat(std::string_view s) {
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
    std::string_view body = s;
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
    if (body == ".inf" || body == ".Inf" || body == ".INF") return true;
    // [0-9]+(\.[0-9]*)? | \.[0-9]+, then an optional exponent.
    size_t i = 0;
    size_t intDigits = 0;
    while (i < body.size() && dec(body[i])) ++i, ++intDigits;
    size_t fracDigits = 0;
    bool dot = false;
    if (i < body.size() && body[i] == '.') {
        dot = true;
        ++i;
        while (i < body.size() && dec(body[i])) ++i, ++fracDigits;
    }
    if (intDigits == 0 && fracDigits == 0) return false;
    if (intDigits == 0 && !dot) return false;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
        size_t expDigits = 0;
        while (i < body.size() && dec(body[i])) ++i, ++expDigits;
        if (expDigits == 0) return false;
    }
    return i == body.size();
}

}  // namespace

ScalarType resolvePlain(std::string_view s) {
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return ScalarType::Null;
    if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE")
        return ScalarType::Bool;
    std::string_view sign = s;
    if (sign[0] == '-' || sign[0] == '+') sign.remove_prefix(1);
    if (isDigits(sign, dec)) return ScalarType::Int;
    if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && isDigits(s.substr(2), oct))
        return ScalarType::Int;
    if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && isDigits(s.substr(2), hex))
        return ScalarType::Int;
    if (isCoreFloat(s)) return ScalarType::Float;
    return ScalarType::Str;
}

Node::Node(const Node& other)
    : kind_(other.kind_), style_(other.style_), tag_(other.tag_), text_(other.text_),
      children_(other.children_) {
    if (tag_) retainTag(tag_);
}

Node::Node(Node&& other) noexcept
    : kind_(other.kind_), style_(other.style_), tag_(std::exchange(other.tag_, 0)),
      text_(std::move(other.text_)), children_(std::move(other.children_)) {}

Node& Node::operator=(const Node& other) {
    // Through a copy: other may be one of this node's own children.
    if (this != &other) *this = Node(other);
    return *this;
}

Node& Node::operator=(Node&& other) noexcept {
    if (this == &other) return *this;
    uint32_t old = tag_;
    kind_ = other.kind_;
    style_ = other.style_;
    tag_ = std::exchange(other.tag_, 0);
    text_ = std::move(other.text_);
    children_ = std::move(other.children_);
    if (old) releaseTag(old);
    return *this;
}

Node::~Node() {
    if (tag_) releaseTag(tag_);
}

Node Node::str(std::string text) {
    Node n;
    n.style_ = Style::Auto;
    n.text_ = std::move(text);
    return n;
}

Node Node::plain(std::string text) {
    Node n;
    n.text_ = std::move(text);
    return n;
}

Node Node::scalar(std::string text, Style style) {
    Node n;
    n.style_ = style;
    n.text_ = std::move(text);
    return n;
}

Node Node::integer(int64_t v) { return plain(std::to_string(v)); }
Node Node::boolean(bool v) { return plain(v ? "true" : "false"); }

Node Node::seq() {
    Node n;
    n.kind_ = Kind::Seq;
    return n;
}

Node Node::map() {
    Node n;
    n.kind_ = Kind::Map;
    return n;
}

const std::string& Node::tag() const {
    static const std::string none;
    if (tag_ == 0) return none;
    TagTable& t = tags();
    std::lock_guard lock(t.mu);
    return *t.entries[tag_].name;  // ours as long as this node holds it
}

void Node::setTag(std::string_view tag) {
    uint32_t id = tag.empty() ? 0 : acquireTag(tag);
    if (tag_) releaseTag(tag_);
    tag_ = id;
}

ScalarType Node::scalarType() const {
    if (kind_ != Kind::Scalar) return ScalarType::Other;
    if (tag_ != 0) {
        const std::string& tag = this->tag();
        if (tag == "!") return ScalarType::Str;  // the non-specific tag of "! text"
        if (tag.starts_with(kTagPrefix)) {
            std::string_view t = std::string_view(tag).substr(kTagPrefix.size());
            if (t == "str") return ScalarType::Str;
            if (t == "null") return ScalarType::Null;
            if (t == "bool") return ScalarType::Bool;
            if (t == "int") return ScalarType::Int;
            if (t == "float") return ScalarType::Float;
        }
        return ScalarType::Other;
    }
    if (style_ != Style::Plain) return ScalarType::Str;
    return resolvePlain(text_);
}

std::string Node::textOr(std::string fallback) const {
    return isText() ? text_ : std::move(fallback);
}

Node& Node::push(Node n) {
    children_.push_back(std::move(n));
    return children_.back();
}

Node& Node::set(std::string_view key, Node value) {
    if (Node* existing = find(key)) {
        *existing = std::move(value);
        return *existing;
    }
    children_.push_back(Node::str(std::string(key)));
    children_.push_back(std::move(value));
    return children_.back();
}

const Node* Node::find(std::string_view key) const {
    if (kind_ != Kind::Map) return nullptr;
    for (size_t i = 0; i + 1 < children_.size(); i += 2) {
        const Node& k = children_[i];
        if (k.kind_ == Kind::Scalar && k.text_ == key) return &children_[i + 1];
    }
    return nullptr;
}

Node* Node::find(std::string_view key) {
    return const_cast<Node*>(static_cast<const Node&>(*this).find(key));
}

// Builds nodes from parser events; a friend of Node.
class Builder {
public:
    Builder(size_t docSize, const ParseLimits& limits)
        : limits_(limits), budget_(docSize * limits.expansionFactor + limits.expansionSlack) {}

    Error scalar(const yaml_event_t& ev) {
        Node n;
        const auto& s = ev.data.scalar;
        n.text_.assign(reinterpret_cast<const char*>(s.value), s.length);
        switch (s.style) {
            case YAML_SINGLE_QUOTED_SCALAR_STYLE: n.style_ = Style::SingleQuoted; break;
            case YAML_DOUBLE_QUOTED_SCALAR_STYLE: n.style_ = Style::DoubleQuoted; break;
            case YAML_LITERAL_SCALAR_STYLE: n.style_ = Style::Literal; break;
            case YAML_FOLDED_SCALAR_STYLE: n.style_ = Style::Folded; break;
            default: n.style_ = Style::Plain; break;
        }
        if (Error err = tagNode(n, s.tag)) return err;
        return add(std::move(n), s.anchor);
    }

    Error start(Kind kind, const yaml_char_t* anchor, const yaml_char_t* tag) {
        if (stack_.size() >= limits_.maxDepth) return Error("YAML: document nested too deeply");
        Frame f;
        f.node.kind_ = kind;
        if (Error err = tagNode(f.node, tag)) return err;
        if (anchor) f.anchor = reinterpret_cast<const char*>(anchor);
        f.first = pending_.size();
        stack_.push_back(std::move(f));
        return {};
    }

    Error end() {
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        // Children wait on one shared stack and move into an exactly sized
        // vector at the end: no regrowth, no slack.
        auto begin = pending_.begin() + static_cast<std::ptrdiff_t>(f.first);
        f.node.children_.reserve(static_cast<size_t>(pending_.end() - begin));
        f.node.children_.assign(std::make_move_iterator(begin), std::make_move_iterator(pending_.end()));
        pending_.erase(begin, pending_.end());
        return add(std::move(f.node),
                   f.anchor.empty() ? nullptr
                                    : reinterpret_cast<const yaml_char_t*>(f.anchor.c_str()));
    }

    Error alias(const yaml_event_t& ev) {
        auto it = anchors_.find(reinterpret_cast<const char*>(ev.data.alias.anchor));
        if (it == anchors_.end()) return Error("YAML: unknown anchor");
        // Refuse before copying, so a bomb never gets to allocate.
        if (it->second.weight > budget_ - expanded_)
            return Error("YAML: aliases expand the document too much");
        expanded_ += it->second.weight;
        return add(Node(it->second.node), nullptr);
    }

    bool done() const { return haveRoot_; }
    Node take() { return std::move(root_); }

private:
    struct Frame {
        Node node;
        std::string anchor;
        size_t first = 0;  // where this node's children start in pending_
    };
    struct Anchored {
        Node node;
        size_t weight;
    };

    Error tagNode(Node& n, const yaml_char_t* tag) {
        if (!tag) return {};
        std::string t = reinterpret_cast<const char*>(tag);
        if (docTags_.size() >= limits_.maxTags && !docTags_.contains(t))
            return Error("YAML: too many different tags");
        n.setTag(t);
        docTags_.insert(std::move(t));
        return {};
    }

    static size_t weigh(const Node& n) {
        size_t w = sizeof(Node) + n.text_.size();
        for (const Node& c : n.children_) w += weigh(c);
        return w;
    }

    Error add(Node n, const yaml_char_t* anchor) {
        if (anchor) {
            size_t w = weigh(n);
            anchors_.insert_or_assign(reinterpret_cast<const char*>(anchor), Anchored{n, w});
        }
        if (stack_.empty()) {
            root_ = std::move(n);
            haveRoot_ = true;
        } else {
            pending_.push_back(std::move(n));
        }
        return {};
    }

    const ParseLimits& limits_;
    size_t budget_;
    size_t expanded_ = 0;
    std::vector<Frame> stack_;
    std::vector<Node> pending_;
    std::unordered_map<std::string, Anchored> anchors_;
    std::unordered_set<std::string> docTags_;
    Node root_;
    bool haveRoot_ = false;
};

namespace {

struct ParserGuard {
    yaml_parser_t p;
    ParserGuard() { yaml_parser_initialize(&p); }
    ~ParserGuard() { yaml_parser_delete(&p); }
};

struct EventGuard {
    yaml_event_t ev;
    bool live = false;
    ~EventGuard() {
        if (live) yaml_event_delete(&ev);
    }
};

Error parserError(const yaml_parser_t& p) {
    std::string msg = "YAML: ";
    msg += p.problem ? p.problem : "invalid document";
    msg += " at line " + std::to_string(p.problem_mark.line + 1) + " column " +
           std::to_string(p.problem_mark.column + 1);
    return Error(msg);
}

}  // namespace

Result<Node> parse(std::string_view text, const ParseLimits& limits) {
    ParserGuard g;
    yaml_parser_set_input_string(&g.p, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    Builder b(text.size(), limits);
    for (;;) {
        EventGuard e;
        if (!yaml_parser_parse(&g.p, &e.ev)) return parserError(g.p);
        e.live = true;
        Error err;
        switch (e.ev.type) {
            case YAML_SCALAR_EVENT: err = b.scalar(e.ev); break;
            case YAML_SEQUENCE_START_EVENT:
                err = b.start(Kind::Seq, e.ev.data.sequence_start.anchor,
                              e.ev.data.sequence_start.tag);
                break;
            case YAML_MAPPING_START_EVENT:
                err = b.start(Kind::Map, e.ev.data.mapping_start.anchor,
                              e.ev.data.mapping_start.tag);
                break;
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT: err = b.end(); break;
            case YAML_ALIAS_EVENT: err = b.alias(e.ev); break;
            case YAML_DOCUMENT_END_EVENT:
            case YAML_STREAM_END_EVENT: return b.done() ? b.take() : Node();
            default: break;
        }
        if (err) return err;
    }
}

namespace {

struct EmitterGuard {
    yaml_emitter_t e;
    EmitterGuard() { yaml_emitter_initialize(&e); }
    ~EmitterGuard() { yaml_emitter_delete(&e); }
};

int appendOutput(void* data, unsigned char* buffer, size_t size) {
    static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
    return 1;
}

yaml_char_t* chars(const std::string& s) {
    return s.empty() ? nullptr : reinterpret_cast<yaml_char_t*>(const_cast<char*>(s.c_str()));
}

class Emitter {
public:
    explicit Emitter(yaml_emitter_t& e) : e_(e) {}

    bool node(const Node& n) {
        yaml_event_t ev;
        switch (n.kind()) {
            case Kind::Scalar: return scalar(n);
            case Kind::Seq:
                yaml_sequence_start_event_initialize(&ev, nullptr, chars(n.tag()), n.tag().empty(),
                                                     YAML_BLOCK_SEQUENCE_STYLE);
                if (!yaml_emitter_emit(&e_, &ev)) return false;
                for (const Node& c : n.children())
                    if (!node(c)) return false;
                yaml_sequence_end_event_initialize(&ev);
                return yaml_emitter_emit(&e_, &ev);
            case Kind::Map:
                yaml_mapping_start_event_initialize(&ev, nullptr, chars(n.tag()), n.tag().empty(),
                                                    YAML_BLOCK_MAPPING_STYLE);
                if (!yaml_emitter_emit(&e_, &ev)) return false;
                for (const Node& c : n.children())
                    if (!node(c)) return false;
                yaml_mapping_end_event_initialize(&ev);
                return yaml_emitter_emit(&e_, &ev);
        }
        return false;
    }

private:
    bool scalar(const Node& n) {
        yaml_scalar_style_t style = YAML_ANY_SCALAR_STYLE;
        int plainImplicit = 1, quotedImplicit = 1;
        switch (n.style()) {
            case Style::Auto:
                // Plain only where it reads back as the same string.
                if (n.text().empty() || resolvePlain(n.text()) != ScalarType::Str) {
                    style = YAML_DOUBLE_QUOTED_SCALAR_STYLE;
                    plainImplicit = 0;
                }
                break;
            case Style::Plain: style = YAML_PLAIN_SCALAR_STYLE; break;
            case Style::SingleQuoted:
                style = YAML_SINGLE_QUOTED_SCALAR_STYLE;
                plainImplicit = 0;
                break;
            case Style::DoubleQuoted:
                style = YAML_DOUBLE_QUOTED_SCALAR_STYLE;
                plainImplicit = 0;
                break;
            case Style::Literal:
                style = YAML_LITERAL_SCALAR_STYLE;
                plainImplicit = 0;
                break;
            case Style::Folded:
                style = YAML_FOLDED_SCALAR_STYLE;
                plainImplicit = 0;
                break;
        }
        if (!n.tag().empty()) plainImplicit = quotedImplicit = 0;
        yaml_event_t ev;
        if (!yaml_scalar_event_initialize(
                &ev, nullptr, chars(n.tag()),
                reinterpret_cast<yaml_char_t*>(const_cast<char*>(n.text().data())),
                static_cast<int>(n.text().size()), plainImplicit, quotedImplicit, style))
            return false;
        return yaml_emitter_emit(&e_, &ev);
    }

    yaml_emitter_t& e_;
};

}  // namespace

Result<std::string> emit(const Node& root) {
    std::string out;
    EmitterGuard g;
    yaml_emitter_set_output(&g.e, appendOutput, &out);
    yaml_emitter_set_unicode(&g.e, 1);
    yaml_emitter_set_indent(&g.e, 2);
    yaml_emitter_set_width(&g.e, -1);
    yaml_event_t ev;
    yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING);
    bool ok = yaml_emitter_emit(&g.e, &ev);
    if (ok) {
        yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1);
        ok = yaml_emitter_emit(&g.e, &ev);
    }
    ok = ok && Emitter(g.e).node(root);
    if (ok) {
        yaml_document_end_event_initialize(&ev, 1);
        ok = yaml_emitter_emit(&g.e, &ev);
    }
    if (ok) {
        yaml_stream_end_event_initialize(&ev);
        ok = yaml_emitter_emit(&g.e, &ev) && yaml_emitter_flush(&g.e);
    }
    if (!ok) return Error(std::string("YAML: ") + (g.e.problem ? g.e.problem : "cannot write value"));
    return out;
}

}  // namespace zk::yaml

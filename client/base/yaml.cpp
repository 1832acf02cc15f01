/*
 * Holds YAML as a tree of Node values and converts it to and from text. Parsing feeds libyaml
 * parser events into Builder, which keeps a stack of open collections and one shared stack of
 * finished children. Builder copies anchored nodes for aliases within a size budget, and can pass
 * the items of one root-level sequence to a callback instead of keeping them. Each Node stores
 * only an index into a shared, reference-counted tag table. Output goes either through libyaml's
 * emitter or through Writer, which repeats that emitter's layout decisions for block-style
 * documents.
 */
#include "base/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace zk::yaml {

namespace {

// Prefix of the core schema tags. scalarType compares only the part after it.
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
    // Slots freed by their last release. acquireTag reuses these before growing entries.
    std::vector<uint32_t> unused;
    std::unordered_map<std::string_view, uint32_t> index;  // views of the names
    // Slot 0 holds an empty name and is never handed out or released, so id 0 can mean "no tag".
    TagTable() { entries.push_back({std::make_unique<std::string>(), 0}); }
};

// Never destroyed: nodes in static storage let go of their tags at exit.
TagTable& tags() {
    // Allocated on first use and never freed. The language makes this static initialization
    // thread-safe.
    static TagTable* t = new TagTable;
    return *t;
}

// Returns the id of tag with one more reference. An existing entry is shared; otherwise the name
// goes into a reused or new slot. Example: acquiring "!a" twice gives the same id with refs 2.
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
    // The name lives behind a unique_ptr so that index's view of it stays valid when entries grows
    // and moves its elements.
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
    // Only the last release frees the slot. The index entry is erased before the name it views is
    // destroyed.
    if (--e.refs) return;
    t.index.erase(*e.name);
    e.name.reset();
    t.unused.push_back(id);
}

// True for a non-empty string in which every character passes ok. Empty gives false, so a lone
// sign is not a number.
bool isDigits(std::string_view s, bool (*ok)(char)) {
    if (s.empty()) return false;
    for (char c : s)
        if (!ok(c)) return false;
    return true;
}
bool dec(char c) { return c >= '0' && c <= '9'; }
bool oct(char c) { return c >= '0' && c <= '7'; }
bool hex(char c) { return dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Recognizes the core schema float forms. These are the .nan spellings (unsigned only), an
// optional sign before the .inf spellings, or digits with an optional fraction and exponent.
// Examples: "1.", ".5" and "+2e10" pass; ".", "e5", "1e" and "-.nan" fail.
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

// Returns the type a plain scalar would be read as, checked in this order: null, bool, signed
// decimal int, 0o octal, 0x hex, float, then string. Examples: "0x1F" is Int; "0x" and "+" are
// Str, because no digits follow the prefix or sign.
ScalarType resolvePlain(std::string_view s) {
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return ScalarType::Null;
    if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE")
        return ScalarType::Bool;
    std::string_view sign = s;
    // Indexing is in range because the empty string was handled as Null above.
    if (sign[0] == '-' || sign[0] == '+') sign.remove_prefix(1);
    if (isDigits(sign, dec)) return ScalarType::Int;
    if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && isDigits(s.substr(2), oct))
        return ScalarType::Int;
    if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && isDigits(s.substr(2), hex))
        return ScalarType::Int;
    if (isCoreFloat(s)) return ScalarType::Float;
    return ScalarType::Str;
}

// Constructs the union member that kind_ names in place. The copy takes its own reference on the
// shared tag.
Node::Node(const Node& other) : kind_(other.kind_), style_(other.style_), tag_(other.tag_) {
    if (kind_ == Kind::Scalar)
        new (&text_) std::string(other.text_);
    else
        new (&children_) std::vector<Node>(other.children_);
    if (tag_) retainTag(tag_);
}

// The tag reference moves with the node: other's tag_ becomes 0, so other's destructor releases
// nothing. other keeps its kind with a moved-from member, which its destructor still destroys.
Node::Node(Node&& other) noexcept
    : kind_(other.kind_), style_(other.style_), tag_(std::exchange(other.tag_, 0)) {
    if (kind_ == Kind::Scalar)
        new (&text_) std::string(std::move(other.text_));
    else
        new (&children_) std::vector<Node>(std::move(other.children_));
}

Node& Node::operator=(const Node& other) {
    // Through a copy: other may be one of this node's own children.
    if (this != &other) *this = Node(other);
    return *this;
}

Node& Node::operator=(Node&& other) noexcept {
    if (this == &other) return *this;
    // Taken out first: other may live among this node's children.
    Node taken(std::move(other));
    uint32_t old = tag_;
    destroy();
    kind_ = taken.kind_;
    style_ = taken.style_;
    tag_ = std::exchange(taken.tag_, 0);
    if (kind_ == Kind::Scalar)
        new (&text_) std::string(std::move(taken.text_));
    else
        new (&children_) std::vector<Node>(std::move(taken.children_));
    if (old) releaseTag(old);
    return *this;
}

// Destroys the active union member, then gives back the tag reference if there is one.
Node::~Node() {
    destroy();
    if (tag_) releaseTag(tag_);
}

// Runs the destructor of whichever member kind_ names and leaves tag_ alone. Callers must handle
// the tag and construct a member again before the node is used.
void Node::destroy() {
    if (kind_ == Kind::Scalar)
        text_.~basic_string();
    else
        children_.~vector();
}

// Seq and Map share the children vector, so switching between them keeps the children. Only a
// change to or from Scalar replaces the member with an empty one. Example: a Map with 4 children
// set to Seq still has 4.
void Node::setKind(Kind kind) {
    if ((kind == Kind::Scalar) == (kind_ == Kind::Scalar)) {
        kind_ = kind;
        return;
    }
    destroy();
    kind_ = kind;
    if (kind_ == Kind::Scalar)
        new (&text_) std::string();
    else
        new (&children_) std::vector<Node>();
}

// A static empty string that lives for the whole program, so a reference to it never dangles.
const std::string& Node::noText() {
    static const std::string none;
    return none;
}

const std::vector<Node>& Node::noChildren() {
    static const std::vector<Node> none;
    return none;
}

// On a scalar this returns a per-thread scratch vector, cleared on every call, instead of touching
// the text. Anything pushed there is therefore not part of the node and is dropped at that
// thread's next call.
std::vector<Node>& Node::children() {
    if (kind_ != Kind::Scalar) return children_;
    thread_local std::vector<Node> dropped;
    dropped.clear();
    return dropped;
}

// Style Auto lets both writers quote the text whenever it would otherwise read back as another
// type.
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

// Written as plain decimal so it reads back as Int. Example: -42 becomes "-42".
Node Node::integer(int64_t v) { return plain(std::to_string(v)); }
Node Node::boolean(bool v) { return plain(v ? "true" : "false"); }

Node Node::seq() {
    Node n;
    n.setKind(Kind::Seq);
    return n;
}

Node Node::map() {
    Node n;
    n.setKind(Kind::Map);
    return n;
}

// An empty static string stands for no tag. The lock covers the lookup because another thread's
// acquire may reallocate entries.
const std::string& Node::tag() const {
    static const std::string none;
    if (tag_ == 0) return none;
    TagTable& t = tags();
    std::lock_guard lock(t.mu);
    return *t.entries[tag_].name;  // ours as long as this node holds it
}

// The new tag is acquired before the old one is released. Setting the same tag again therefore
// never drops its count to zero and frees the slot in between. An empty tag clears the tag.
void Node::setTag(std::string_view tag) {
    uint32_t id = tag.empty() ? 0 : acquireTag(tag);
    if (tag_) releaseTag(tag_);
    tag_ = id;
}

// An explicit tag decides the type: "!" and the core tags map to their types, and any other tag
// gives Other. Untagged quoted or block scalars are strings. Only plain untagged text is resolved
// from its content. Example: plain true is Bool, 'true' is Str.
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

// On a scalar, children() returns the scratch vector, so the pushed node is not kept by this node.
Node& Node::push(Node n) {
    std::vector<Node>& c = children();
    c.push_back(std::move(n));
    return c.back();
}

// Replaces the value of the first entry whose key text matches. Otherwise it appends an Auto-style
// key and then the value as two adjacent children. The returned reference dies when a later push
// or set grows the vector.
Node& Node::set(std::string_view key, Node value) {
    if (Node* existing = find(key)) {
        *existing = std::move(value);
        return *existing;
    }
    std::vector<Node>& c = children();
    c.push_back(Node::str(std::string(key)));
    c.push_back(std::move(value));
    return c.back();
}

// Map children alternate key and value. Keys are checked at even positions, and a trailing key
// with no value is skipped. Example: with 5 children, keys at 0 and 2 are checked, 4 is not.
// Non-scalar keys never match.
const Node* Node::find(std::string_view key) const {
    if (kind_ != Kind::Map) return nullptr;
    for (size_t i = 0; i + 1 < children_.size(); i += 2) {
        const Node& k = children_[i];
        if (k.kind_ == Kind::Scalar && k.text_ == key) return &children_[i + 1];
    }
    return nullptr;
}

// Reuses the const lookup. The const_cast is valid because this object is not const.
Node* Node::find(std::string_view key) {
    return const_cast<Node*>(static_cast<const Node&>(*this).find(key));
}

// Builds nodes from parser events; a friend of Node.
class Builder {
public:
    // The alias budget scales with the input size. Example: with docSize 1000, expansionFactor 10
    // and expansionSlack 4096, aliases may add up to 14096 weight units in total.
    Builder(size_t docSize, const ParseLimits& limits)
        : limits_(limits), budget_(docSize * limits.expansionFactor + limits.expansionSlack) {}

    // Hands the items of the sequence under the root's first key named so
    // to take instead of keeping them.
    void handOver(std::string_view key, const std::function<void(Node&&)>* take) {
        takeKey_ = key;
        take_ = take;
    }

    // Copies the value by its length, so zero bytes inside survive. libyaml styles not listed,
    // including plain and any-style, become Plain.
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

    // Opens a collection whose children will be the pending_ entries from first onward. If this
    // unanchored sequence is the value of the root key being handed over, its items go to take_.
    // An anchored one is kept so a later alias can copy it. Any collection at that position clears
    // valueNext_.
    Error start(Kind kind, const yaml_char_t* anchor, const yaml_char_t* tag) {
        if (stack_.size() >= limits_.maxDepth) return Error("YAML: document nested too deeply");
        Frame f;
        f.node.setKind(kind);
        if (Error err = tagNode(f.node, tag)) return err;
        if (anchor) f.anchor = reinterpret_cast<const char*>(anchor);
        f.first = pending_.size();
        if (valueNext_ && stack_.size() == 1) {
            valueNext_ = false;
            f.taking = kind == Kind::Seq && !anchor;
        }
        stack_.push_back(std::move(f));
        return {};
    }

    // Closes the innermost frame by moving its pending children into it. The finished node, with
    // its anchor, is then added to the parent.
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

    // Adds a full copy of the anchored node and charges its weight for every use. Example: an
    // anchor weighing 1000 used five times costs 5000. budget_ - expanded_ never underflows, since
    // expanded_ grows only after this check passes.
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
        bool taking = false;  // its items go to take_
    };
    // A copy of an anchored node and its weight, kept for later aliases. A later anchor with the
    // same name replaces it.
    struct Anchored {
        Node node;
        size_t weight;
    };

    // Counts distinct tag texts per document; a tag already seen never counts again. Example: with
    // maxTags 2, the tags !a, !b, !a pass and a third distinct tag fails.
    Error tagNode(Node& n, const yaml_char_t* tag) {
        if (!tag) return {};
        std::string t = reinterpret_cast<const char*>(tag);
        if (docTags_.size() >= limits_.maxTags && !docTags_.contains(t))
            return Error("YAML: too many different tags");
        n.setTag(t);
        docTags_.insert(std::move(t));
        return {};
    }

    // An estimate of memory used: one Node per node plus its text bytes, summed over the subtree.
    // Example: a sequence of two scalars "abc" weighs 3·sizeof(Node) + 6.
    static size_t weigh(const Node& n) {
        size_t w = sizeof(Node) + n.text().size();
        for (const Node& c : n.children()) w += weigh(c);
        return w;
    }

    // The anchor keeps its own copy taken before n moves on, so later aliases copy the node as it
    // was when completed. A node added while no frame is open is the document root.
    Error add(Node n, const yaml_char_t* anchor) {
        if (anchor) {
            size_t w = weigh(n);
            anchors_.insert_or_assign(reinterpret_cast<const char*>(anchor), Anchored{n, w});
        }
        if (stack_.empty()) {
            root_ = std::move(n);
            haveRoot_ = true;
            return {};
        }
        Frame& top = stack_.back();
        // Items of the handed-over sequence bypass pending_, so that sequence ends up empty in the
        // returned tree.
        if (top.taking) {
            (*take_)(std::move(n));
            return {};
        }
        if (take_ && stack_.size() == 1 && top.node.kind_ == Kind::Map) {
            // The root mapping's entries: the first key of that text marks
            // its value.
            bool isKey = (pending_.size() - top.first) % 2 == 0;
            // Only the first matching key counts. Any value clears valueNext_, so a scalar or
            // mapping value is kept rather than handed over.
            if (isKey && !keySeen_ && n.kind_ == Kind::Scalar && n.text_ == takeKey_) {
                keySeen_ = true;
                valueNext_ = true;
            } else if (!isKey) {
                valueNext_ = false;
            }
        }
        pending_.push_back(std::move(n));
        return {};
    }

    // A reference: the ParseLimits passed in must outlive the Builder.
    const ParseLimits& limits_;
    size_t budget_;
    size_t expanded_ = 0;
    std::vector<Frame> stack_;
    // Finished children of all open frames, in document order. Each frame owns the tail starting
    // at its first index.
    std::vector<Node> pending_;
    std::unordered_map<std::string, Anchored> anchors_;
    std::unordered_set<std::string> docTags_;
    Node root_;
    bool haveRoot_ = false;
    // A view of the caller's key, which must stay alive for the whole parse.
    std::string_view takeKey_;
    const std::function<void(Node&&)>* take_ = nullptr;
    bool keySeen_ = false;
    bool valueNext_ = false;  // the next entry of the root is the value to hand over
};

namespace {

// Ties libyaml parser setup to scope, so every return from parseWith deletes the parser.
struct ParserGuard {
    yaml_parser_t p;
    ParserGuard() { yaml_parser_initialize(&p); }
    ~ParserGuard() { yaml_parser_delete(&p); }
};

// Deletes the event only after the parser filled it. live stays false when parsing fails, because
// no event was produced.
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

namespace {

// Runs the parser until the first document ends and returns its root. A stream with no document
// gives an empty Node, and later documents in the text are never read. Events not listed, such as
// stream and document start, are ignored.
Result<Node> parseWith(std::string_view text, const ParseLimits& limits, std::string_view key,
                       const std::function<void(Node&&)>* take) {
    ParserGuard g;
    // libyaml reads from this buffer without copying it, so text must stay alive through the loop.
    yaml_parser_set_input_string(&g.p, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    Builder b(text.size(), limits);
    if (take) b.handOver(key, take);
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

}  // namespace

Result<Node> parse(std::string_view text, const ParseLimits& limits) { return parseWith(text, limits, {}, nullptr); }

// take receives each item of the sequence under the root map's first key equal to key. Those items
// are left out of the returned tree.
Result<Node> parseTaking(std::string_view text, std::string_view key, const std::function<void(Node&&)>& take,
                         const ParseLimits& limits) {
    return parseWith(text, limits, key, &take);
}

namespace {

struct EmitterGuard {
    yaml_emitter_t e;
    EmitterGuard() { yaml_emitter_initialize(&e); }
    ~EmitterGuard() { yaml_emitter_delete(&e); }
};

// libyaml's write handler: appends each chunk to the std::string passed as data and returns 1 to
// report success.
int appendOutput(void* data, unsigned char* buffer, size_t size) {
    static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
    return 1;
}

// An empty string becomes null, so an untagged node passes no tag to libyaml.
yaml_char_t* chars(const std::string& s) {
    return s.empty() ? nullptr : reinterpret_cast<yaml_char_t*>(const_cast<char*>(s.c_str()));
}

class Emitter {
public:
    explicit Emitter(yaml_emitter_t& e) : e_(e) {}

    // Emits n and its subtree as events, marking a collection tag implicit only when it is absent.
    // Returns false at the first failing emit so the caller can read the emitter's problem.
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
    // Picks the style and implicit flags. Auto becomes double quoted when the text is empty or
    // resolves to another type. Example: "true" or "12" would otherwise read back as Bool or Int.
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
        // A tagged scalar must show its tag, so both implicit flags are cleared.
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

// Sends stream start, an implicit document start, the tree, an implicit document end and stream
// end, stopping at the first failure. Width -1 turns off line folding, and unicode output keeps
// non-ASCII characters unescaped.
Result<std::string> emitThroughLibyaml(const Node& root) {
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
        // The flush pushes libyaml's buffered output into out.
        ok = yaml_emitter_emit(&g.e, &ev) && yaml_emitter_flush(&g.e);
    }
    if (!ok) return Error(std::string("YAML: ") + (g.e.problem ? g.e.problem : "cannot write value"));
    return out;
}

// The Writer follows libyaml's emitter (0.2.5) step by step for what emit()
// asks of it: one implicit document, block collections, no anchors, unicode
// output, indent 2 and no line width, so no line is ever folded. Where the
// emitter looks at characters, so does the Writer, with the same classes.

namespace {

// A scalar's text as libyaml reads it: UTF-8, with a 0 past the end (its
// copy of the value ends in one).
struct Chars {
    const unsigned char* p;
    size_t n;
    explicit Chars(std::string_view s) : p(reinterpret_cast<const unsigned char*>(s.data())), n(s.size()) {}
    // Bytes past the end read as 0, so looking one or two bytes ahead needs no bounds check.
    unsigned char at(size_t i) const { return i < n ? p[i] : 0; }
    // Byte length of the UTF-8 character at i, from its lead byte. A continuation or invalid lead
    // byte gives 0; the 0 past the end gives 1.
    size_t width(size_t i) const {
        unsigned char c = at(i);
        return (c & 0x80) == 0x00 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    }
    bool isBreak(size_t i) const {
        unsigned char c = at(i);
        return c == '\r' || c == '\n' || (c == 0xC2 && at(i + 1) == 0x85) ||
               (c == 0xE2 && at(i + 1) == 0x80 && (at(i + 2) == 0xA8 || at(i + 2) == 0xA9));
    }
    // Space, tab, a line break, or the end of the text.
    bool isBlankz(size_t i) const {
        unsigned char c = at(i);
        return c == ' ' || c == '\t' || c == 0 || isBreak(i);
    }
    // Looks up to two bytes ahead of i, which at() makes possible near the end.
    bool isPrintable(size_t i) const {
        unsigned char c = at(i), d = at(i + 1), e = at(i + 2);
        return c == 0x0A || (c >= 0x20 && c <= 0x7E) || (c == 0xC2 && d >= 0xA0) || (c > 0xC2 && c < 0xED) ||
               (c == 0xED && d < 0xA0) || c == 0xEE ||
               (c == 0xEF && !(d == 0xBB && e == 0xBF) && !(d == 0xBF && (e == 0xBE || e == 0xBF)));
    }
};

// yaml_check_utf8: libyaml refuses to write anything else.
bool validUtf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        // Sequence length from the lead byte. A continuation or invalid lead byte, or a sequence
        // cut off by the end, fails.
        size_t w = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (!w || static_cast<size_t>(end - p) < w) return false;
        uint32_t v = c & (w == 2 ? 0x1F : w == 3 ? 0x0F : 0x07);
        for (size_t k = 1; k < w; ++k) {
            if ((p[k] & 0xC0) != 0x80) return false;
            v = (v << 6) + (p[k] & 0x3F);
        }
        // Overlong forms fail. Example: C0 80 decodes to 0 in two bytes, below the two-byte
        // minimum of 0x80.
        if ((w == 2 && v < 0x80) || (w == 3 && v < 0x800) || (w == 4 && v < 0x10000)) return false;
        p += w;
    }
    return true;
}

// What yaml_emitter_analyze_scalar finds out about a text.
struct ScalarFacts {
    // The text has a line break.
    bool multiline = false;
    // Plain style is allowed in block context. For the empty text this stays true, as do
    // singleQuoted and block=false.
    bool blockPlain = true;
    bool singleQuoted = true;
    // Literal or folded style is allowed. It is set only for non-empty text with no trailing space
    // and no special character.
    bool block = false;
    size_t chars = 0;  // characters, for the column
};

// True when c is a non-zero byte listed in set.
bool oneOf(unsigned char c, std::string_view set) { return c && set.find(static_cast<char>(c)) != set.npos; }

// Bytes after which nothing in a text changes how libyaml writes it: no
// indicator, space, break, quote or special character.
constexpr auto kQuiet = [] {
    // Built at compile time: digits, ASCII letters and the listed punctuation are true. Every
    // other byte, including every non-ASCII byte, is false.
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
    for (char c : std::string_view("._/+=~()$;,^-")) t[static_cast<unsigned char>(c)] = true;
    return t;
}();

// Most texts are words, numbers, names and addresses: plain, and ASCII.
bool quiet(const Chars& s) {
    // The excluded first bytes are ones analyze must check at position 0, as in "-5" or "...". A
    // quiet text needs no full scan. Empty text is never quiet.
    if (s.n == 0 || s.p[0] == '-' || s.p[0] == '.' || s.p[0] == ',') return false;
    for (size_t i = 0; i < s.n; ++i)
        if (!kQuiet[s.p[i]]) return false;
    return true;
}

// A quiet text only sets chars and block. Otherwise one pass records leading, trailing and
// adjacent spaces and breaks, indicators and non-printable characters, and each finding then rules
// out styles. Example: "a b " has a trailing space, so plain and block are ruled out and single
// quotes remain.
ScalarFacts analyze(const Chars& s) {
    ScalarFacts f;
    if (s.n == 0) return f;
    if (quiet(s)) {
        f.block = true;
        f.chars = s.n;
        return f;
    }
    bool blockIndicators = false, lineBreaks = false, special = false;
    bool leadingSpace = false, leadingBreak = false, trailingSpace = false, trailingBreak = false;
    bool breakSpace = false, spaceBreak = false, previousSpace = false, previousBreak = false;
    // A leading "---" or "..." would read as a document marker.
    if ((s.at(0) == '-' && s.at(1) == '-' && s.at(2) == '-') || (s.at(0) == '.' && s.at(1) == '.' && s.at(2) == '.'))
        blockIndicators = true;
    bool precededByWhitespace = true;
    // The look-ahead for character 0 checks the byte after its full width.
    bool followedByWhitespace = s.isBlankz(s.width(0));
    size_t i = 0;
    while (i < s.n) {
        unsigned char c = s.p[i];
        size_t w = s.width(i);
        if (i == 0) {
            if (oneOf(c, "#,[]{}&*!|>'\"%@`")) blockIndicators = true;
            if ((c == '?' || c == ':') && followedByWhitespace) blockIndicators = true;
            if (c == '-' && followedByWhitespace) blockIndicators = true;
        } else {
            // Later in the text, ": " would end a key and " #" would start a comment. Example: "a:
            // b" and "x #y" cannot be plain, but "a:b" and "x#y" can.
            if (c == ':' && followedByWhitespace) blockIndicators = true;
            if (c == '#' && precededByWhitespace) blockIndicators = true;
        }
        // Flow indicators only matter in flow context, where we write no scalars.
        if (!s.isPrintable(i)) special = true;
        bool isBreak = s.isBreak(i);
        if (isBreak) lineBreaks = true;
        if (c == ' ') {
            if (i == 0) leadingSpace = true;
            if (i + w == s.n) trailingSpace = true;
            if (previousBreak) breakSpace = true;
            previousSpace = true;
            previousBreak = false;
        } else if (isBreak) {
            if (i == 0) leadingBreak = true;
            if (i + w == s.n) trailingBreak = true;
            if (previousSpace) spaceBreak = true;
            previousSpace = false;
            previousBreak = true;
        } else {
            previousSpace = false;
            previousBreak = false;
        }
        // The state for the next character. f.chars counts characters, not bytes.
        precededByWhitespace = s.isBlankz(i);
        i += w;
        ++f.chars;
        if (i < s.n) followedByWhitespace = s.isBlankz(i + s.width(i));
    }
    f.multiline = lineBreaks;
    f.block = true;
    // Each finding removes styles. Example: "x\n y" has a break followed by a space, which leaves
    // only literal, folded and double quoted.
    if (leadingSpace || leadingBreak || trailingSpace || trailingBreak) f.blockPlain = false;
    if (trailingSpace) f.block = false;
    if (breakSpace) f.blockPlain = f.singleQuoted = false;
    if (spaceBreak || special) f.blockPlain = f.singleQuoted = f.block = false;
    if (lineBreaks) f.blockPlain = false;
    if (blockIndicators) f.blockPlain = false;
    return f;
}

// Characters yaml_emitter_write_tag_content writes as they are.
bool tagChar(unsigned char c) {
    // Tag bytes written as they are. writeTag percent-encodes all others.
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-' ||
           oneOf(c, ";/?:@&=+$,.~*'()[]");
}

// A tag with this prefix and a non-empty rest is written with the "!!" handle.
constexpr std::string_view kSecondaryPrefix = "tag:yaml.org,2002:";

}  // namespace

// A tag as yaml_emitter_analyze_tag splits it: a handle of the default
// directives ("!" or "!!") and the rest, or the whole as a verbatim tag.
struct Writer::TagParts {
    std::string_view handle;
    std::string_view suffix;
    // Bytes of tag text, counted toward the 128-byte limit for simple keys.
    size_t length() const { return handle.size() + suffix.size(); }
    bool any() const { return !handle.empty() || !suffix.empty(); }
};

// Splits the tag the way the default directives do: "!x" gives handle "!" and suffix "x", and the
// core prefix plus "str" gives "!!" and "str". Anything else, including a lone "!", is written in
// verbatim form. A failure is recorded in err_ and leaves parts empty.
bool Writer::tagParts(std::string_view tag, TagParts& parts) {
    parts = {};
    if (tag.empty()) return true;
    // libyaml takes the tag as a C string.
    tag = tag.substr(0, tag.find('\0'));
    if (!validUtf8(tag)) {
        fail(nullptr);
        return false;
    }
    if (tag.empty()) {
        fail("tag value must not be empty");
        return false;
    }
    if (tag.size() > 1 && tag[0] == '!') {
        parts.handle = "!";
        parts.suffix = tag.substr(1);
    } else if (tag.size() > kSecondaryPrefix.size() && tag.starts_with(kSecondaryPrefix)) {
        parts.handle = "!!";
        parts.suffix = tag.substr(kSecondaryPrefix.size());
    } else {
        parts.suffix = tag;
    }
    return true;
}

// Keeps only the first error and lets writing go on, so the frame stack stays balanced. finish
// returns the stored error.
void Writer::fail(const char* problem) {
    if (!err_) err_ = Error(std::string("YAML: ") + (problem ? problem : "cannot write value"));
}

void Writer::putBreak() {
    out_ += '\n';
    column_ = 0;
}

// Starts a new line unless the output is already at an indentation point, then pads to indent_. A
// negative indent, before the root collection, counts as 0. Example: at column 5 with indent 2, a
// break and two spaces are written.
void Writer::writeIndent() {
    int indent = indent_ >= 0 ? indent_ : 0;
    if (!indention_ || column_ > indent || (column_ == indent && !whitespace_)) putBreak();
    if (column_ < indent) {
        out_.append(static_cast<size_t>(indent - column_), ' ');
        column_ = indent;
    }
    whitespace_ = true;
    indention_ = true;
}

// Adds a space first when needWhitespace is set and the output does not end in white space.
// isWhitespace and isIndention describe the state the text leaves. Example: "[" after a tag is
// written as " [".
void Writer::indicator(std::string_view text, bool needWhitespace, bool isWhitespace, bool isIndention) {
    if (needWhitespace && !whitespace_) {
        out_ += ' ';
        ++column_;
    }
    out_ += text;
    column_ += static_cast<int64_t>(text.size());
    whitespace_ = isWhitespace;
    indention_ = indention_ && isIndention;
}

// The handle form writes the handle and then the suffix; the verbatim form wraps the suffix in
// "!<" and ">". Suffix bytes outside tagChar are percent-encoded in upper-case hex, one whole
// character at a time. Example: a space becomes "%20".
void Writer::writeTag(const TagParts& t) {
    if (!t.any()) return;
    if (!t.handle.empty()) {
        if (!whitespace_) {
            out_ += ' ';
            ++column_;
        }
        out_ += t.handle;
        column_ += static_cast<int64_t>(t.handle.size());
    } else {
        indicator("!<", true, false, false);
    }
    static const char hex[] = "0123456789ABCDEF";
    Chars s(t.suffix);
    for (size_t i = 0; i < s.n;) {
        if (tagChar(s.p[i])) {
            out_ += static_cast<char>(s.p[i++]);
            ++column_;
            continue;
        }
        // w is at least 1, so a continuation byte still advances. A character cut off by the end
        // stops at the end.
        for (size_t w = std::max<size_t>(s.width(i), 1); w-- && i < s.n; ++i) {
            out_ += '%';
            out_ += hex[s.p[i] >> 4];
            out_ += hex[s.p[i] & 15];
            column_ += 3;
        }
    }
    whitespace_ = false;
    indention_ = false;
    if (t.handle.empty()) indicator(">", false, false, false);
}

// The steps of yaml_emitter_emit_node's callers before a node: a sequence's
// "-", a key's indent or "?", a value's ":".
void Writer::open(bool simpleKey) {
    // For a key, simpleKey chooses between a bare key and an explicit "?" key. After a simple key
    // the ":" follows on the same line; after an explicit key it gets its own indented line.
    if (stack_.empty()) {
        mappingContext_ = simpleKeyContext_ = false;
        return;
    }
    Frame& f = stack_.back();
    if (!f.map) {
        writeIndent();
        indicator("-", true, false, true);
        mappingContext_ = simpleKeyContext_ = false;
        return;
    }
    mappingContext_ = true;
    if (!f.value) {
        writeIndent();
        f.simpleKey = simpleKey;
        if (!simpleKey) indicator("?", true, false, true);
        simpleKeyContext_ = simpleKey;
    } else {
        if (f.simpleKey) {
            indicator(":", false, false, false);
        } else {
            writeIndent();
            indicator(":", true, false, true);
        }
        simpleKeyContext_ = false;
    }
}

// A node is complete: a mapping's next node is a value after a key and a
// key after a value.
void Writer::close() {
    if (!stack_.empty() && stack_.back().map) stack_.back().value = !stack_.back().value;
}

// An empty sequence is written in flow style as "[]" and may be a simple key when its tag is
// short. A non-empty sequence is indented 2 more, except as a mapping value not at an indentation
// point, where its items line up with the key. Example: {a: [1]} gives "a:\n- 1".
void Writer::beginSeq(size_t items, std::string_view tag) {
    TagParts t;
    tagParts(tag, t);
    open(items == 0 && t.length() <= 128);
    writeTag(t);
    if (items == 0) {
        // Written in flow style; end() closes it.
        indicator("[", true, true, false);
        stack_.push_back({false, false, false, indent_, ']'});
        return;
    }
    stack_.push_back({false, false, false, indent_, 0});
    bool indentless = mappingContext_ && !indention_;
    // The root collection moves the indent from -1 to 0.
    if (indent_ < 0)
        indent_ = 0;
    else if (!indentless)
        indent_ += 2;
}

// Like beginSeq, except that a block mapping is always indented 2 more. entries counts key and
// value pairs.
void Writer::beginMap(size_t entries, std::string_view tag) {
    TagParts t;
    tagParts(tag, t);
    open(entries == 0 && t.length() <= 128);
    writeTag(t);
    if (entries == 0) {
        // Written in flow style; end() closes it.
        indicator("{", true, true, false);
        stack_.push_back({true, false, false, indent_, '}'});
        return;
    }
    stack_.push_back({true, false, false, indent_, 0});
    indent_ = indent_ < 0 ? 0 : indent_ + 2;
}

// A flow frame writes its closing bracket. A block frame restores the parent's indent and fails
// when its last key has no value. Either way, the finished node counts as one key or value of the
// parent.
void Writer::end() {
    if (stack_.empty()) return;
    Frame f = stack_.back();
    stack_.pop_back();
    if (f.flowEnd) {
        indicator(std::string_view(&f.flowEnd, 1), false, false, false);
    } else {
        if (f.map && f.value) fail("expected SCALAR, SEQUENCE-START, MAPPING-START, or ALIAS");
        indent_ = f.indent;
    }
    close();
}

void Writer::scalar(std::string_view text, Style style, std::string_view tag) {
    TagParts t;
    tagParts(tag, t);
    // Quiet texts are ASCII, so only the others need the UTF-8 check.
    if (!quiet(Chars(text)) && !validUtf8(text)) {
        fail(nullptr);
        text = {};  // the document is refused; only its shape goes on
    }
    Chars s(text);
    ScalarFacts f = analyze(s);
    // A simple key must fit on one line with tag and text within 128 bytes; otherwise it is
    // written after "?".
    open(!f.multiline && t.length() + s.n <= 128);

    // yaml_emitter_select_scalar_style, with the flags emit() gives each style.
    enum { Plain, Single, Double, Literal, Folded } out = Plain;
    bool plainImplicit = true;
    switch (style) {
        case Style::Auto:
            // Example: "" or "12" in Auto style is double quoted, while "abc" stays plain.
            if (text.empty() || resolvePlain(text) != ScalarType::Str) out = Double, plainImplicit = false;
            break;
        case Style::Plain: break;
        case Style::SingleQuoted: out = Single, plainImplicit = false; break;
        case Style::DoubleQuoted: out = Double, plainImplicit = false; break;
        case Style::Literal: out = Literal, plainImplicit = false; break;
        case Style::Folded: out = Folded, plainImplicit = false; break;
    }
    bool noTag = !t.any();
    if (simpleKeyContext_ && f.multiline) out = Double;
    if (out == Plain) {
        // Plain falls back to single quotes when analyze forbids plain, for an empty simple key,
        // or for untagged text that must not resolve implicitly. Example: Plain "a: b" becomes 'a:
        // b'.
        if (!f.blockPlain || (s.n == 0 && simpleKeyContext_) || (noTag && !plainImplicit)) out = Single;
    }
    // Single quotes give way to double when there is a break before a space, a space before a
    // break, or a special character.
    if (out == Single && !f.singleQuoted) out = Double;
    // Block styles need a text analyze allows, and cannot be used for a simple key.
    if ((out == Literal || out == Folded) && (!f.block || simpleKeyContext_)) out = Double;

    writeTag(t);
    int saved = indent_;
    // Continuation lines go 2 beyond the current level; a root scalar uses 2.
    indent_ = indent_ < 0 ? 2 : indent_ + 2;
    // Advances the column by one character, whatever its byte width.
    auto put = [&](size_t i, size_t w) {
        out_.append(reinterpret_cast<const char*>(s.p + i), w);
        ++column_;
    };
    // LF goes out as a newline. Other breaks are copied as they are and also reset the column.
    auto writeBreak = [&](size_t& i) {
        if (s.p[i] == '\n') {
            putBreak();
            ++i;
        } else {
            size_t w = s.width(i);
            out_.append(reinterpret_cast<const char*>(s.p + i), w);
            column_ = 0;
            i += w;
        }
    };
    switch (out) {
        case Plain:
            // Never a line break here: those are not plain.
            if (!whitespace_ && s.n) {
                out_ += ' ';
                ++column_;
            }
            out_ += text;
            column_ += static_cast<int64_t>(f.chars);
            whitespace_ = indention_ = false;
            break;
        case Single: {
            indicator("'", true, false, false);
            // With no break and no quote, the text goes out unchanged.
            if (!f.multiline && text.find('\'') == text.npos) {
                out_ += text;
                column_ += static_cast<int64_t>(f.chars);
            } else {
                bool breaks = false;
                for (size_t i = 0; i < s.n;) {
                    if (s.p[i] == ' ') {
                        put(i++, 1);
                    } else if (s.isBreak(i)) {
                        // In single quotes a lone line break reads back as a space, so the first
                        // LF of a run is written twice. Example: "a\nb" at the root comes out as
                        // 'a', two newlines, then "  b'".
                        if (!breaks && s.p[i] == '\n') putBreak();
                        writeBreak(i);
                        indention_ = true;
                        breaks = true;
                    } else {
                        if (breaks) writeIndent();
                        // A quote inside the text is doubled.
                        if (s.p[i] == '\'') {
                            out_ += '\'';
                            ++column_;
                        }
                        size_t w = s.width(i);
                        put(i, w);
                        i += w;
                        indention_ = false;
                        breaks = false;
                    }
                }
                // A text ending in a break puts the closing quote on an indented line.
                if (breaks) writeIndent();
            }
            indicator("'", false, false, false);
            whitespace_ = indention_ = false;
            break;
        }
        case Double: {
            indicator("\"", true, false, false);
            static const char hex[] = "0123456789ABCDEF";
            size_t run = 0;  // start of the characters not yet written
            size_t runChars = 0;
            // Copies the pending run of unescaped characters in one append and advances the column
            // by its character count.
            auto flush = [&](size_t i) {
                out_.append(reinterpret_cast<const char*>(s.p + run), i - run);
                column_ += static_cast<int64_t>(runChars);
                runChars = 0;
            };
            for (size_t i = 0; i < s.n;) {
                unsigned char c = s.p[i];
                size_t w = s.width(i);
                // No escape is needed for printable ASCII other than the quote and backslash. A
                // non-ASCII character needs none when isPrintable accepts it and it is neither a
                // break nor the excluded three-byte sequence.
                bool plainChar = c >= 0x20 && c <= 0x7E ? c != '"' && c != '\\'
                                                        : s.isPrintable(i) && !s.isBreak(i) &&
                                                              !(c == 0xEF && s.at(i + 1) == 0xBB && s.at(i + 2) == 0xBF);
                if (plainChar) {
                    i += w;
                    ++runChars;
                    continue;
                }
                flush(i);
                // Decodes the character to its code point. Example: a tab becomes \t, and byte
                // 0x01 has no short escape, so it becomes \x01.
                uint32_t v = w == 1 ? c : c & (w == 2 ? 0x1F : w == 3 ? 0x0F : 0x07);
                for (size_t k = 1; k < w; ++k) v = (v << 6) + (s.p[i + k] & 0x3F);
                i += w;
                run = i;
                out_ += '\\';
                char e = 0;
                switch (v) {
                    case 0x00: e = '0'; break;
                    case 0x07: e = 'a'; break;
                    case 0x08: e = 'b'; break;
                    case 0x09: e = 't'; break;
                    case 0x0A: e = 'n'; break;
                    case 0x0B: e = 'v'; break;
                    case 0x0C: e = 'f'; break;
                    case 0x0D: e = 'r'; break;
                    case 0x1B: e = 'e'; break;
                    case 0x22: e = '"'; break;
                    case 0x5C: e = '\\'; break;
                    case 0x85: e = 'N'; break;
                    case 0xA0: e = '_'; break;
                    case 0x2028: e = 'L'; break;
                    case 0x2029: e = 'P'; break;
                    default: break;
                }
                if (e) {
                    out_ += e;
                    column_ += 2;
                    continue;
                }
                int digits = v <= 0xFF ? 2 : v <= 0xFFFF ? 4 : 8;
                out_ += digits == 2 ? 'x' : digits == 4 ? 'u' : 'U';
                for (int k = (digits - 1) * 4; k >= 0; k -= 4) out_ += hex[(v >> k) & 0x0F];
                column_ += 2 + digits;
            }
            flush(s.n);
            indicator("\"", false, false, false);
            whitespace_ = indention_ = false;
            break;
        }
        case Literal:
        case Folded: {
            indicator(out == Literal ? "|" : ">", true, false, false);
            // yaml_emitter_write_block_scalar_hints
            if (s.at(0) == ' ' || s.isBreak(0)) indicator("2", false, false, false);
            openEnded_ = 0;
            const char* chomp = nullptr;
            // s.n is at least 1 here, because empty text never allows block styles. Chomping
            // follows from the last characters: no final break gives "-", one final break gives
            // the default, and two breaks or a text of one break give "+". The "+" case marks the
            // document open-ended.
            size_t last = s.n;
            do --last;
            while (last > 0 && (s.p[last] & 0xC0) == 0x80);
            if (!s.isBreak(last)) {
                chomp = "-";
            } else if (last == 0) {
                chomp = "+";
                openEnded_ = 2;
            } else {
                size_t prev = last;
                do --prev;
                while (prev > 0 && (s.p[prev] & 0xC0) == 0x80);
                if (s.isBreak(prev)) {
                    chomp = "+";
                    openEnded_ = 2;
                }
            }
            if (chomp) indicator(chomp, false, false, false);
            putBreak();
            indention_ = true;
            whitespace_ = true;
            bool breaks = true;
            bool leadingSpaces = true;
            for (size_t i = 0; i < s.n;) {
                if (s.isBreak(i)) {
                    // In folded style a single LF between text lines would read back as a space.
                    // An extra break is therefore written unless a space line follows or the text
                    // ends after the breaks.
                    if (out == Folded && !breaks && !leadingSpaces && s.p[i] == '\n') {
                        size_t k = 0;
                        while (s.isBreak(i + k)) k += s.width(i + k);
                        if (!s.isBlankz(i + k)) putBreak();
                    }
                    writeBreak(i);
                    indention_ = true;
                    breaks = true;
                } else {
                    if (breaks) {
                        writeIndent();
                        // Lines starting with a space or tab are not folded into the next.
                        leadingSpaces = s.p[i] == ' ' || s.p[i] == '\t';
                    }
                    size_t w = s.width(i);
                    put(i, w);
                    i += w;
                    indention_ = false;
                    breaks = false;
                }
            }
            break;
        }
    }
    indent_ = saved;
    close();
}

// Walks the tree depth first. A map's entry count rounds up, so a key left without its value makes
// end() fail.
void Writer::node(const Node& n) {
    switch (n.kind()) {
        case Kind::Scalar: scalar(n.text(), n.style(), n.tag()); return;
        case Kind::Seq:
            beginSeq(n.children().size(), n.tag());
            break;
        case Kind::Map:
            beginMap((n.children().size() + 1) / 2, n.tag());
            break;
    }
    for (const Node& c : n.children()) node(c);
    end();
}

// An open-ended document (a kept final break) gets the "..." marker on a line of its own.
Error Writer::finish() {
    // The document's end, then the stream's.
    writeIndent();
    if (!openEnded_) openEnded_ = 1;
    if (openEnded_ == 2) {
        indicator("...", true, false, false);
        openEnded_ = 0;
        writeIndent();
    }
    return err_;
}

// Renders root with Writer. The text is returned only when no step failed.
Result<std::string> emit(const Node& root) {
    std::string out;
    Writer w(out);
    w.node(root);
    if (Error err = w.finish()) return err;
    return out;
}

}  // namespace zk::yaml

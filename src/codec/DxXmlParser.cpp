#include "codec/DxXmlParser.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/VtErrors.h"
#include "base/VtIntText.h"
#include "base/VtText.h"
#include "core/VtLogTexts.h"

namespace vt {

namespace {

// Letter case is ignored for ASCII and the Latin-1 capitals, as everywhere in
// the dispatcher. For valid UTF-8 such a folding never changes the byte length
// of a character, so names of different byte lengths never match.
bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if ((x | y) & 0x80) return SameTextCI(a.substr(i), b.substr(i));
        if (x != y && FoldCase(x) != FoldCase(y)) return false;
    }
    return true;
}

std::string LowerName(std::string_view s) { return FoldTextCI(s); }

bool IsAscii(std::string_view s) {
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        if (word & 0x8080808080808080ull) return false;
    }
    for (; i < s.size(); ++i)
        if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
    return true;
}

// `raw` lower-cased equals `lower` (which is lower-cased already).
bool LowerEquals(std::string_view raw, std::string_view lower) {
    if (raw.size() != lower.size()) return false;  // folding keeps byte lengths
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (static_cast<unsigned char>(c) >= 0x80) return LowerName(raw) == lower;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != lower[i]) return false;
    }
    return true;
}

bool IsTagBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The pending text of a comment ends with "--", trailing blanks aside.
bool EndsWithDashes(std::string_view s) {
    size_t e = s.size();
    while (e > 0 && static_cast<unsigned char>(s[e - 1]) <= 0x20) --e;
    return e >= 2 && s[e - 1] == '-' && s[e - 2] == '-';
}

// Most tags are a bare name: nothing to split, the text is the name.
bool IsBareName(std::string_view s) {
    if (s.size() > 1 && (s.front() == '<' || s.back() == '>')) return false;
    for (const char c : s)
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '=') return false;
    return true;
}

// Splits a tag's text into the node's name (Caption) and attribute lines.
// Quotes vanish, an attribute's value may hold blanks inside quotes, and the
// blanks after "=" are skipped.
void SplitTagText(std::string_view s, TDxNode& node) {
    if (s.size() > 1 && s.front() == '<') {
        s.remove_prefix(1);
        if (s.size() > 1 && s.back() == '>') s.remove_suffix(1);
    }
    bool haveName = false, inDouble = false, inSingle = false;
    std::string acc;
    size_t p = 0;
    const auto flush = [&](size_t k) {
        acc.append(s.substr(p, k - p));
        p = k + 1;
    };
    const auto emit = [&] {
        if (acc.empty()) return;
        if (!haveName) {
            node.SetCaption(std::move(acc));
            haveName = true;
        } else {
            node.Params().push_back(std::move(acc));
        }
        acc.clear();
    };
    for (size_t k = 0; k < s.size(); ++k) {
        const char c = s[k];
        const bool outside = !inDouble && !inSingle;
        if (outside && (c == ' ' || c == '\t' || c == '\r')) {
            flush(k);
            emit();
        } else if (outside && c == '\n') {
            flush(k);
        } else if (c == '"' && !inSingle) {
            inDouble = !inDouble;
            flush(k);
        } else if (c == '\'' && !inDouble) {
            inSingle = !inSingle;
            flush(k);
        } else if (outside && c == '=') {
            acc.append(s.substr(p, k + 1 - p));
            size_t q = k + 1;
            while (q < s.size() && IsTagBlank(s[q])) ++q;
            p = q;
            k = q - 1;
        }
    }
    acc.append(s.substr(p));
    emit();
}

// The text without its last `units` UTF-16 code units. Cutting a character
// beyond U+FFFF in half leaves its high surrogate, which becomes U+FFFD.
std::string DropLastUnits(std::string_view s, size_t units) {
    while (units > 0 && !s.empty()) {
        size_t k = s.size() - 1;
        while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
        const bool pair = static_cast<unsigned char>(s[k]) >= 0xF0;
        s = s.substr(0, k);
        if (pair && units == 1) {
            std::string out(s);
            AppendUtf8(out, kReplacementChar);
            return out;
        }
        units -= pair ? 2 : 1;
    }
    return std::string(s);
}

// The text without its first UTF-16 code unit (the low half of a character
// beyond U+FFFF stays behind as U+FFFD).
std::string DropFirstUnit(std::string_view s) {
    if (s.empty()) return {};
    size_t k = 0;
    const bool pair = static_cast<unsigned char>(s[0]) >= 0xF0;
    DecodeUtf8(s, k);
    std::string out;
    if (pair) AppendUtf8(out, kReplacementChar);
    out.append(s.substr(k));
    return out;
}

std::unique_ptr<TDxTagNode> NewNode(int type) {
    auto node = std::make_unique<TDxTagNode>();
    node->SetNodeType(type);
    return node;
}

std::unique_ptr<TDxTagNode> MakeTextNode(std::string_view w) {
    return std::make_unique<TDxTagNode>(dxntText, "PCDATA", w);
}

std::unique_ptr<TDxTagNode> MakeElementNode(std::string_view w) {
    if (IsBareName(w)) return std::make_unique<TDxTagNode>(dxntElement, w, std::string_view());
    auto node = NewNode(dxntElement);
    SplitTagText(w, *node);
    return node;
}

std::unique_ptr<TDxTagNode> MakeCommentNode(std::string_view w) {
    auto node = NewNode(dxntComment);
    std::string_view r = TrimBlanks(w);
    if (r.starts_with("--")) {
        r.remove_prefix(2);
        if (r.ends_with("--")) r.remove_suffix(2);
        node->SetCaption("!");
        node->SetText(std::string(TrimBlanks(r)));
    }
    return node;
}

std::unique_ptr<TDxTagNode> MakeDeclarationNode(std::string_view w) {
    const std::string_view r = TrimBlanks(w);
    if (r.empty()) return NewNode(dxntNone);
    if (r.starts_with("[CDATA")) {
        auto node = NewNode(dxntCData);
        node->SetCaption("CDATA");
        // "[CDATA[" ... "]]": the first 6 and the last 2 characters go, then
        // blanks at both ends, then the "[" that is left in front.
        const std::string body = DropLastUnits(r.substr(6), 2);
        node->SetText(DropFirstUnit(TrimBlanks(body)));
        return node;
    }
    auto node = NewNode(dxntDeclaration);
    const size_t space = r.find(' ');
    if (space == std::string_view::npos) {
        node->SetCaption("!" + std::string(r));
    } else {
        node->SetCaption("!" + std::string(r.substr(0, space)));
        node->SetText(std::string(r.substr(space + 1)));
    }
    return node;
}

std::unique_ptr<TDxTagNode> MakeProcessingNode(std::string_view w) {
    auto node = NewNode(dxntProcessing);
    const std::string target = DropLastUnits(w, 1);  // the "?"
    SplitTagText(TrimBlanks(target), *node);
    return node;
}

// Preorder walk of a subtree without a stack: the node after `n`, or nullptr
// once the walk leaves `top`.
template <class Node>
Node* NextInSubtree(Node* n, const TDxNode* top) {
    if (!n->Children().empty()) return static_cast<Node*>(n->Children().front().get());
    while (n != top) {
        Node* parent = static_cast<Node*>(n->GetParent());
        if (parent == nullptr) return nullptr;
        const size_t next = static_cast<size_t>(n->Index()) + 1;
        if (next < parent->Children().size()) return static_cast<Node*>(parent->Children()[next].get());
        n = parent;
    }
    return nullptr;
}

// Warning texts: long form with column and row, short form for the event.
constexpr const char* kUnexpectedLt = "Unexpected \"<\" encountered";
constexpr const char* kUnexpectedLtAt = "Unexpected \"<\" encountered  Col: %05d  Row: %05d";
constexpr const char* kUnexpectedGt = "Unexpected \">\" encountered";
constexpr const char* kUnexpectedGtAt = "Unexpected \">\" encountered  Col: %05d  Row: %05d";
constexpr const char* kEndTagWithoutStart = "End tag found without matching start tag: </";
// The name goes in by concatenation, so that it arrives whole whatever it holds.
constexpr const char* kEndTagWithoutStartAt = ">  Col: %05d  Row: %05d";
constexpr const char* kPiEndExpected = "\"?>\" expected but \">\" found";
constexpr const char* kPiEndExpectedAt = "\"?>\" expected but \">\" found  Col: %05d  Row: %05d";

const std::string kEmpty;

}  // namespace

// ---------------------------------------------------------------------------
// Block cache

namespace detail {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCacheBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kCacheBlocks = false;
#else
constexpr bool kCacheBlocks = true;
#endif
#else
constexpr bool kCacheBlocks = true;
#endif

// Size classes of 32, 64, 128, 256 and 512 bytes; each keeps at most
// kMaxCached free blocks per thread, the rest go back to the allocator.
constexpr std::size_t kClasses = 5;
constexpr std::size_t kSmallest = 32;
constexpr unsigned kMaxCached = 512;

struct TFreeBlock {
    TFreeBlock* Next;
};

// Trivially destructible, so that it stays usable while the thread's other
// objects are destroyed; the cleaner empties it and closes it.
struct TBlockCache {
    TFreeBlock* Head[kClasses];
    unsigned Count[kClasses];
    bool Registered;
    bool Closed;
};
thread_local TBlockCache tCache{};

struct TBlockCacheCleaner {
    ~TBlockCacheCleaner() {
        tCache.Closed = true;
        for (std::size_t c = 0; c < kClasses; ++c) {
            while (TFreeBlock* b = tCache.Head[c]) {
                tCache.Head[c] = b->Next;
                ::operator delete(b);
            }
            tCache.Count[c] = 0;
        }
    }
};
thread_local TBlockCacheCleaner tCleaner;

// The class of a size, or kClasses when it is too large for the cache.
std::size_t SizeClass(std::size_t size) {
    std::size_t c = 0;
    for (std::size_t limit = kSmallest; c < kClasses; ++c, limit *= 2)
        if (size <= limit) return c;
    return kClasses;
}

}  // namespace

void* DxBlockAllocate(std::size_t size) {
    const std::size_t c = SizeClass(size);
    if (!kCacheBlocks || c == kClasses) return ::operator new(size);
    if (TFreeBlock* b = tCache.Head[c]) {
        tCache.Head[c] = b->Next;
        --tCache.Count[c];
        return b;
    }
    if (!tCache.Registered && !tCache.Closed) {
        tCache.Registered = true;
        (void)&tCleaner;  // constructs the cleaner, which runs at thread end
    }
    return ::operator new(kSmallest << c);
}

void DxBlockFree(void* block, std::size_t size) noexcept {
    if (block == nullptr) return;
    const std::size_t c = SizeClass(size);
    if (!kCacheBlocks || c == kClasses || tCache.Closed || !tCache.Registered || tCache.Count[c] >= kMaxCached) {
        ::operator delete(block);
        return;
    }
    auto* b = static_cast<TFreeBlock*>(block);
    b->Next = tCache.Head[c];
    tCache.Head[c] = b;
    ++tCache.Count[c];
}

}  // namespace detail

// ---------------------------------------------------------------------------
// TDxNode

TDxNode::~TDxNode() { ClearChildren(); }

std::unique_ptr<TDxNode> TDxNode::Create() const { return std::make_unique<TDxNode>(); }

void TDxNode::ClearChildren() {
    // Free leaves only, last first, walking down to the last child and back
    // up through the parents: no destructor recurses and nothing is
    // allocated, however deep the subtree.
    TDxNode* n = this;
    for (;;) {
        if (!n->FChildren.empty()) {
            n = n->FChildren.back().get();
            continue;
        }
        if (n == this) return;
        TDxNode* parent = n->FParent;
        parent->FChildren.pop_back();  // n has no children left
        n = parent;
    }
}

void TDxNode::Clear() {
    ClearChildren();
    FParams.clear();
    FText.clear();
    FNodeType = dxntNone;
    FData = nullptr;
}

void TDxNode::Renumber(size_t from) {
    for (size_t i = from; i < FChildren.size(); ++i) FChildren[i]->FIndexInParent = static_cast<int>(i);
}

void TDxNode::Link(std::unique_ptr<TDxNode> node) {
    node->FParent = this;
    node->FIndexInParent = static_cast<int>(FChildren.size());
    FChildren.push_back(std::move(node));
}

std::unique_ptr<TDxNode> TDxNode::Unlink() {
    TDxNode* parent = FParent;
    const auto at = static_cast<size_t>(FIndexInParent);
    std::unique_ptr<TDxNode> self = std::move(parent->FChildren[at]);
    parent->FChildren.erase(parent->FChildren.begin() + static_cast<std::ptrdiff_t>(at));
    parent->Renumber(at);
    FParent = nullptr;
    FIndexInParent = -1;
    return self;
}

std::unique_ptr<TDxNode> TDxNode::SetParent(TDxNode* value) {
    if (value == FParent || value == this) return nullptr;
    if (value == nullptr) return Unlink();
    for (const TDxNode* p = value; p != nullptr; p = p->FParent)
        if (p == this) throw EVtListError("A node cannot become a child of its own descendant");
    if (FParent == nullptr) throw EVtListError("A node without parent is given a parent with AddChild");
    if (value->IsTagNode() != IsTagNode()) throw EVtListError("Tag nodes link only with tag nodes");
    value->Link(Unlink());
    return nullptr;
}

TDxNode* TDxNode::GetChild(int index) const {
    if (index < 0 || static_cast<size_t>(index) >= FChildren.size())
        throw EVtListError(VtFormat("Node child index out of bounds (%d)", index));
    return FChildren[static_cast<size_t>(index)].get();
}

TDxNode* TDxNode::AddChild(std::unique_ptr<TDxNode> node) {
    if (!node) return nullptr;
    if (node->FParent != nullptr) {
        // Someone else's child: its parent still owns it.
        (void)node.release();
        throw EVtListError("The node already has a parent");
    }
    // Only a node with children can hold this node below it; a leaf, as the
    // parser adds them, costs no walk up a possibly deep tree.
    if (node.get() == this || !node->FChildren.empty()) {
        for (const TDxNode* p = this; p != nullptr; p = p->FParent)
            if (p == node.get()) throw EVtListError("A node cannot become a child of its own descendant");
    }
    if (node->IsTagNode() != IsTagNode()) throw EVtListError("Tag nodes link only with tag nodes");
    TDxNode* added = node.get();
    Link(std::move(node));
    return added;
}

TDxNode* TDxNode::InsertChild(int index, std::unique_ptr<TDxNode> node) {
    TDxNode* added = AddChild(std::move(node));
    if (added != nullptr) added->SetIndex(index);
    return added;
}

TDxNode* TDxNode::CreateChild(std::string_view text, void* object) {
    std::unique_ptr<TDxNode> node = Create();
    node->FText.assign(text);
    node->FData = object;
    return AddChild(std::move(node));
}

std::unique_ptr<TDxNode> TDxNode::DeleteChild(TDxNode* node) {
    if (node == nullptr || node->FParent != this) return nullptr;
    return node->Unlink();
}

void TDxNode::SetIndex(int value) {
    if (FParent == nullptr) return;
    auto& list = FParent->FChildren;
    const int last = static_cast<int>(list.size()) - 1;
    const auto to = static_cast<size_t>(std::clamp(value, 0, last));
    const auto from = static_cast<size_t>(FIndexInParent);
    if (to == from) return;
    const auto begin = list.begin();
    if (to < from) {
        std::rotate(begin + static_cast<std::ptrdiff_t>(to), begin + static_cast<std::ptrdiff_t>(from),
                    begin + static_cast<std::ptrdiff_t>(from) + 1);
    } else {
        std::rotate(begin + static_cast<std::ptrdiff_t>(from), begin + static_cast<std::ptrdiff_t>(from) + 1,
                    begin + static_cast<std::ptrdiff_t>(to) + 1);
    }
    FParent->Renumber(std::min(from, to));
}

int TDxNode::Level() const {
    int level = 0;
    for (const TDxNode* p = FParent; p != nullptr; p = p->FParent) ++level;
    return level;
}

int TDxNode::Find(std::string_view findText) const {
    for (size_t i = 0; i < FChildren.size(); ++i)
        if (SameTextCI(FChildren[i]->FText, findText)) return static_cast<int>(i);
    return -1;
}

void TDxNode::ApplyToEach(TDxNode* node) {
    for (TDxNode* n = node; n != nullptr; n = NextInSubtree(n, node))
        if (FOnEach) FOnEach(this, n);
}

bool TDxNode::ForEach() {
    ApplyToEach(this);
    return true;
}

void TDxNode::SortChildren() {
    std::vector<std::pair<std::u16string, std::unique_ptr<TDxNode>>> keyed;
    keyed.reserve(FChildren.size());
    for (auto& child : FChildren) keyed.emplace_back(Utf8ToUtf16(LowerName(child->FText)), std::move(child));
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < keyed.size(); ++i) FChildren[i] = std::move(keyed[i].second);
    Renumber(0);
}

bool TDxNode::ParamExists(std::string_view paramName) const {
    const size_t n = paramName.size();
    for (const std::string& line : FParams)
        if (line.size() > n && line[n] == '=' && SameName(std::string_view(line).substr(0, n), paramName))
            return true;
    return false;
}

std::string TDxNode::ParamValue(std::string_view paramName) const {
    for (const std::string& line : FParams) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos && SameName(std::string_view(line).substr(0, eq), paramName))
            return line.substr(eq + 1);
    }
    return {};
}

TDxNode* TDxNode::Next() const {
    if (FParent == nullptr) return nullptr;
    const auto next = static_cast<size_t>(FIndexInParent) + 1;
    return next < FParent->FChildren.size() ? FParent->FChildren[next].get() : nullptr;
}

TDxNode* TDxNode::Previous() const {
    if (FParent == nullptr || FIndexInParent == 0) return nullptr;
    return FParent->FChildren[static_cast<size_t>(FIndexInParent) - 1].get();
}

void TDxNode::Assign(const TDxNode& node) {
    if (&node == this) return;
    FCaption = node.FCaption;
    FData = node.FData;
    FTag = node.FTag;
    FText = node.FText;
    FParams = node.FParams;
    FNodeType = node.FNodeType;
}

// ---------------------------------------------------------------------------
// TDxTagNode

std::unique_ptr<TDxNode> TDxTagNode::Create() const { return std::make_unique<TDxTagNode>(); }

std::string TDxTagNode::Pedigree() const {
    std::vector<const TDxNode*> line;
    for (const TDxNode* n = this; n != nullptr; n = n->GetParent()) line.push_back(n);
    std::string out;
    for (auto it = line.rbegin(); it != line.rend(); ++it) {
        if (it != line.rbegin()) out.push_back('/');
        out.append((*it)->Caption());
    }
    return out;
}

TDxTagNode* TDxTagNode::Find(std::string_view tag) const {
    const TDxTagNode* n = NextInSubtree(this, this);
    for (; n != nullptr; n = NextInSubtree(n, this))
        if (SameName(n->Caption(), tag)) return const_cast<TDxTagNode*>(n);
    return nullptr;
}

void TDxTagNode::FindEach(std::span<const std::string_view> tags, std::span<TDxTagNode*> found) const {
    const size_t count = std::min(tags.size(), found.size());
    std::fill(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(count), nullptr);
    if (count == 0) return;
    // Names of equal byte length only can match, so the names are chained by
    // length; names of 64 bytes and more share the last chain. Most nodes
    // (text nodes, for one) have no chain and cost one look-up.
    constexpr size_t kChains = 64;
    constexpr size_t kEnd = SIZE_MAX;
    size_t first[kChains];
    std::fill(std::begin(first), std::end(first), kEnd);
    std::vector<size_t> next(count, kEnd);
    for (size_t i = count; i-- > 0;) {
        const size_t chain = std::min(tags[i].size(), kChains - 1);
        next[i] = first[chain];
        first[chain] = i;
    }
    size_t missing = count;
    for (const TDxTagNode* n = NextInSubtree(this, this); n != nullptr && missing > 0; n = NextInSubtree(n, this)) {
        const std::string& caption = n->Caption();
        for (size_t i = first[std::min(caption.size(), kChains - 1)]; i != kEnd; i = next[i]) {
            if (found[i] == nullptr && SameName(caption, tags[i])) {
                found[i] = const_cast<TDxTagNode*>(n);
                --missing;
            }
        }
    }
}

std::string TDxTagNode::GetPCData() const {
    std::string out;
    for (const TDxTagNode* n = this; n != nullptr; n = NextInSubtree(n, this))
        if (n->NodeType() == dxntText) out.append(n->Text());
    return out;
}

int TDxTagNode::GetPCDataLength() const {
    size_t length = 0;
    for (const TDxTagNode* n = this; n != nullptr; n = NextInSubtree(n, this))
        if (n->NodeType() == dxntText) length += Utf16Length(n->Text());
    return length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
}

std::string TDxTagNode::GetTagValue(std::string_view tag) const {
    const TDxTagNode* node = Find(tag);
    return node != nullptr ? node->GetPCData() : std::string();
}

int32_t TDxTagNode::GetTagIntValue(std::string_view tag, int32_t defaultValue) const {
    return Int32TextOr(GetTagValue(tag), defaultValue);
}

template <class Keep>
void TDxTagNode::CollectTags(std::string_view tag, TDxTagNodeList& items, Keep keep) const {
    items.Clear();
    const bool all = tag.empty() || tag == "*";
    for (const TDxTagNode* n = NextInSubtree(this, this); n != nullptr; n = NextInSubtree(n, this))
        if ((all || SameName(n->Caption(), tag)) && keep(*n)) items.Add(const_cast<TDxTagNode*>(n));
}

void TDxTagNode::GetTags(std::string_view tag, TDxTagNodeList& items) const {
    CollectTags(tag, items, [](const TDxTagNode&) { return true; });
}

void TDxTagNode::GetTagsByType(std::string_view tag, TDxTagNodeList& items, TDxNodeTypes nodeTypes) const {
    CollectTags(tag, items, [&](const TDxTagNode& n) {
        return n.NodeType() >= 0 && n.NodeType() < 8 && nodeTypes.test(static_cast<size_t>(n.NodeType()));
    });
}

void TDxTagNode::GetTagsByParam(std::string_view tag, TDxTagNodeList& items, std::string_view paramName,
                                std::string_view paramValue) const {
    CollectTags(tag, items,
                [&](const TDxTagNode& n) { return SameTextCI(n.ParamValue(paramName), paramValue); });
}

TDxTagNode* TDxTagNode::Next(int nodeType) const {
    for (TDxNode* n = TDxNode::Next(); n != nullptr; n = n->Next())
        if (n->NodeType() == nodeType) return static_cast<TDxTagNode*>(n);
    return nullptr;
}

namespace {

std::string OpeningTag(const TDxTagNode& n) {
    std::string out = "<" + n.Caption();
    for (const std::string& line : n.Params()) {
        out.push_back(' ');
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            out.append(line);
            continue;
        }
        const std::string_view value = std::string_view(line).substr(eq + 1);
        const char quote = value.find('"') == std::string_view::npos ? '"' : '\'';
        out.append(line, 0, eq + 1);
        out.push_back(quote);
        out.append(value);
        out.push_back(quote);
    }
    out.append(n.IsEmptyElement() ? "/>\r" : ">");
    return out;
}

struct TRenderer {
    std::string Out;
    int LastType = dxntNone;

    static std::string Indent(int level) {
        return level > 0 ? std::string(2 * static_cast<size_t>(level - 1), ' ') : std::string();
    }
    bool EndsWithCR() const { return !Out.empty() && Out.back() == '\r'; }

    // Writes the node's opening part; false when the node is skipped
    // altogether (a text node of blanks only).
    bool Enter(const TDxTagNode& n, int level) {
        const int type = n.NodeType();
        if (type == dxntText && TrimBlanks(n.Text()).empty()) return false;
        const std::string indent = Indent(level);
        if (type != dxntElement && type != dxntText) Out.append(indent);
        switch (type) {
            case dxntElement:
                if (LastType == dxntElement && !EndsWithCR()) Out.push_back('\r');
                Out.append(indent);
                Out.append(OpeningTag(n));
                break;
            case dxntComment:
                Out.append("<!-- ").append(n.Text()).append("-->\r");
                break;
            case dxntDeclaration:
                Out.append("<").append(n.Caption()).append(" ").append(n.Text()).append(">\r");
                break;
            case dxntCData:
                Out.append("<![CDATA[").append(n.Text()).append("]]>");
                break;
            case dxntProcessing: {
                const std::string tag = OpeningTag(n);
                Out.append("<?").append(tag, 1, tag.size() - 2).append("?>\r");
                break;
            }
            case dxntNone:
            case dxntText:
                Out.append(n.Text());
                break;
            default:
                break;
        }
        LastType = type;
        return true;
    }

    void Leave(const TDxTagNode& n, int level) {
        if (n.NodeType() != dxntElement || n.IsEmptyElement()) return;
        if (EndsWithCR()) Out.append(Indent(level));
        Out.append("</").append(n.Caption()).append(">\r");
    }
};

}  // namespace

std::string TDxTagNode::Render() const {
    TRenderer r;
    const TDxTagNode* n = this;
    int level = Level();
    bool entered = r.Enter(*n, level);
    for (;;) {
        if (entered && !n->Children().empty()) {
            n = static_cast<const TDxTagNode*>(n->Children().front().get());
            ++level;
            entered = r.Enter(*n, level);
            continue;
        }
        if (entered) r.Leave(*n, level);
        // Climb to the next sibling, closing the elements left behind.
        for (;;) {
            if (n == this) return std::move(r.Out);
            const TDxTagNode* parent = n->GetParent();
            const auto next = static_cast<size_t>(n->Index()) + 1;
            if (next < parent->Children().size()) {
                n = static_cast<const TDxTagNode*>(parent->Children()[next].get());
                entered = r.Enter(*n, level);
                break;
            }
            n = parent;
            --level;
            r.Leave(*n, level);
        }
    }
}

// ---------------------------------------------------------------------------
// TDxTagNodeList

int TDxTagNodeList::Add(TDxTagNode* item) {
    FItems.push_back(item);
    return static_cast<int>(FItems.size()) - 1;
}

void TDxTagNodeList::Insert(int index, TDxTagNode* item) {
    const int at = std::clamp(index, 0, Count());
    FItems.insert(FItems.begin() + at, item);
}

void TDxTagNodeList::Delete(int index) {
    if (index >= 0 && index < Count()) FItems.erase(FItems.begin() + index);
}

void TDxTagNodeList::AddList(const TDxTagNodeList& list) {
    if (&list == this) {
        const std::vector<TDxTagNode*> copy = FItems;
        FItems.insert(FItems.end(), copy.begin(), copy.end());
        return;
    }
    FItems.insert(FItems.end(), list.FItems.begin(), list.FItems.end());
}

int TDxTagNodeList::IndexOf(const TDxTagNode* item) const {
    const auto it = std::find(FItems.begin(), FItems.end(), item);
    return it == FItems.end() ? -1 : static_cast<int>(it - FItems.begin());
}

void TDxTagNodeList::Sort() {
    std::sort(FItems.begin(), FItems.end(),
              [](const TDxTagNode* a, const TDxTagNode* b) { return CompareTextCI(a->Caption(), b->Caption()) < 0; });
}

int TDxTagNodeList::Occurence(const TDxTagNode* node) const {
    int count = 0;
    for (const TDxTagNode* item : FItems) {
        if (item == node) return count;
        if (SameName(item->Caption(), node->Caption())) ++count;
    }
    return count - 1;
}

int TDxTagNodeList::GetTagCount(std::string_view tag) const {
    int count = 0;
    for (const TDxTagNode* item : FItems)
        if (SameName(item->Caption(), tag)) ++count;
    return count;
}

TDxTagNode* TDxTagNodeList::FindTagByIndex(std::string_view tag, int index) const {
    int seen = 0;
    for (TDxTagNode* item : FItems) {
        if (!SameName(item->Caption(), tag)) continue;
        if (seen == index) return item;
        ++seen;
    }
    return nullptr;
}

TDxTagNode* TDxTagNodeList::FindTagByParam(std::string_view tag, std::string_view name,
                                           std::string_view value) const {
    for (TDxTagNode* item : FItems)
        if (SameName(item->Caption(), tag) && SameTextCI(item->ParamValue(name), value)) return item;
    return nullptr;
}

TDxTagNode* TDxTagNodeList::GetItem(int index) const {
    return index >= 0 && index < Count() ? FItems[static_cast<size_t>(index)] : nullptr;
}

std::string TDxTagNodeList::GetString(int index) const {
    const TDxTagNode* item = GetItem(index);
    return item != nullptr ? item->Caption() : std::string();
}

void TDxTagNodeList::SetString(int index, std::string value) {
    if (TDxTagNode* item = GetItem(index)) item->SetCaption(std::move(value));
}

// ---------------------------------------------------------------------------
// TDxParserStack

std::string TDxParserStack::Pop() {
    if (FItems.empty()) return {};
    std::string name = std::move(FItems.back().first);
    FItems.pop_back();
    return name;
}

bool TDxParserStack::ContainsTag(std::string_view tag) const {
    const std::string lower = LowerName(tag);
    for (const auto& item : FItems)
        if (item.first == lower) return true;
    return false;
}

const std::string& TDxParserStack::LastTag() const { return FItems.empty() ? kEmpty : FItems.back().first; }

// ---------------------------------------------------------------------------
// TDxCustomMLParser

TDxCustomMLParser::TDxCustomMLParser() : FRoot(std::make_unique<TDxTagNode>()) {}

TDxCustomMLParser::~TDxCustomMLParser() = default;

void TDxCustomMLParser::Clear() {
    if (Parsing) return;
    FRoot->Clear();
    CurrentTags.Clear();
}

// ---------------------------------------------------------------------------
// TDxXmlParser

namespace {

struct TParsingFlag {
    bool& Flag;
    explicit TParsingFlag(bool& flag) : Flag(flag) { Flag = true; }
    ~TParsingFlag() { Flag = false; }
    TParsingFlag(const TParsingFlag&) = delete;
    TParsingFlag& operator=(const TParsingFlag&) = delete;
};

// The characters each state has to look at, indexed by TDxXmlParser::TScan;
// every other character only joins the pending text, so runs of them are
// counted in one go.
struct TSpecials {
    bool Is[8][256] = {};
    constexpr TSpecials() {
        const char* const sets[8] = {
            "<>",      // Content
            "!/<>?",   // StartTag
            "<>",      // EndTag
            ">",       // Comment
            "-<>[",    // Declaration
            "->",      // DeclarationComment
            "]",       // DeclarationBracket
            "<>",      // ProcessingInstruction
        };
        for (int state = 0; state < 8; ++state)
            for (const char* c = sets[state]; *c != '\0'; ++c) Is[state][static_cast<unsigned char>(*c)] = true;
    }
};
constexpr TSpecials kSpecials;

}  // namespace

void TDxXmlParser::Warn(std::string longForm, const std::string& shortForm) {
    FWarnings.push_back(std::move(longForm));
    if (FOnSyntaxWarning) FOnSyntaxWarning(this, shortForm, CharPos, LineNum);
}

void TDxXmlParser::AdvancePosition(size_t to) {
    // Rows and columns are needed for warnings only, so they are brought up to
    // date when one is reported; Index only grows, so this stays linear.
    // Columns count UTF-16 code units: one per character, two for a character
    // beyond U+FFFF; continuation bytes count nothing. A LF, or a column past
    // 256, starts the next row.
    const auto step = [this](bool lineFeed) {
        if (lineFeed || CharPos > 256) {
            if (LineNum < INT_MAX) ++LineNum;
            CharPos = 1;
        } else {
            ++CharPos;
        }
    };
    for (; FPositionAt < to; ++FPositionAt) {
        const auto b = static_cast<unsigned char>(FText[FPositionAt]);
        if ((b & 0xC0) == 0x80) continue;
        step(b == '\n');
        if (b >= 0xF0) step(false);
    }
}

TDxTagNode* TDxXmlParser::Attach(std::unique_ptr<TDxTagNode> node) {
    // A new leaf of the right class: none of AddChild's checks can fail.
    TDxTagNode* parent = CurrentTags.LastNode();
    if (parent == nullptr) parent = FRoot.get();
    TDxTagNode* added = node.get();
    parent->Link(std::move(node));
    return added;
}

void TDxXmlParser::Parse(std::string text) {
    if (Parsing) return;
    const TParsingFlag parsing(Parsing);
    FRoot->Clear();
    CurrentTags.Clear();
    FWarnings.clear();
    FText = std::move(text);
    if (!IsAscii(FText)) SanitizeUtf8InPlace(FText);
    LineNum = 1;
    CharPos = 1;
    FPositionAt = 0;
    Index = 0;
    BuffStart = 0;
    BuffLen = 0;
    TCursor at;

    const std::string_view s = FText;
    const size_t n = s.size();
    while (Index < n) {
        const char c = s[Index];
        const bool* special = kSpecials.Is[static_cast<int>(at.State)];
        if (!special[static_cast<unsigned char>(c)]) {
            size_t j = Index + 1;
            while (j < n && !special[static_cast<unsigned char>(s[j])]) ++j;
            BuffLen += j - Index;
            at.Prev = s[j - 1];
            Index = j;
            continue;
        }
        switch (at.State) {
            case TScan::Content:
                ScanContent(c, at);
                break;
            case TScan::StartTag:
                ScanStartTag(c, at);
                break;
            case TScan::EndTag:
                ScanEndTag(c, at);
                break;
            case TScan::Comment:
                ScanComment(c, at);
                break;
            case TScan::Declaration:
                ScanDeclaration(c, at);
                break;
            case TScan::DeclarationComment:
                ScanDeclarationComment(c, at);
                break;
            case TScan::DeclarationBracket:
                ScanDeclarationBracket(c, at);
                break;
            case TScan::ProcessingInstruction:
                ScanProcessingInstruction(c, at);
                break;
        }
        at.Prev = c;
        ++Index;
    }
    // Pending text that no "<" followed makes no node; open elements stay open.
}

// Looks at "<" and ">".
void TDxXmlParser::ScanContent(char c, TCursor& at) {
    if (c == '<') {
        OpenTag(at);
    } else {
        // Warned about, but kept: the text stays whole.
        WarnAt(TWarning::UnexpectedGt);
        ++BuffLen;
    }
}

// Looks at "!", "/", "?" (which begin other kinds of tags right after the
// "<"), "<" and ">".
void TDxXmlParser::ScanStartTag(char c, TCursor& at) {
    switch (c) {
        case '!':
            if (at.Prev == '<') {
                SkipPending();
                const bool dashes = Index + 2 < FText.size() && FText[Index + 1] == '-' && FText[Index + 2] == '-';
                at.State = dashes ? TScan::Comment : TScan::Declaration;
            } else {
                ++BuffLen;
            }
            break;
        case '/':
            if (at.Prev == '<') {
                SkipPending();
                at.State = TScan::EndTag;
            } else if (NextChar() != '>') {
                // The slash of "<name/>" marks an empty element; it is not
                // part of the name or the attributes. Any other one is.
                ++BuffLen;
            }
            break;
        case '?':
            if (at.Prev == '<') {
                SkipPending();
                at.State = TScan::ProcessingInstruction;
            } else {
                ++BuffLen;
            }
            break;
        case '<':
            // Warned about, but kept in the pending text, so that no
            // character of the tag is lost.
            WarnAt(TWarning::UnexpectedLt);
            ++BuffLen;
            break;
        default:  // '>'
            CloseStartTag(at);
            break;
    }
}

// Looks at "<" and ">".
void TDxXmlParser::ScanEndTag(char c, TCursor& at) {
    if (c == '<') {
        OpenTag(at);
    } else {
        CloseEndTag(at);
    }
}

// Looks at ">" only: the comment ends at the first one after "--".
void TDxXmlParser::ScanComment(char, TCursor& at) {
    if (EndsWithDashes(Pending())) {
        Attach(MakeCommentNode(TakePending()));
        at.State = TScan::Content;
    } else {
        ++BuffLen;
    }
}

// Looks at "-" (a blank and "--" open a comment inside the declaration),
// "[" (opens a bracketed part), "<" and ">".
void TDxXmlParser::ScanDeclaration(char c, TCursor& at) {
    switch (c) {
        case '-':
            if (IsTagBlank(at.Prev) && NextChar() == '-') at.State = TScan::DeclarationComment;
            ++BuffLen;
            break;
        case '[':
            ++BuffLen;
            at.State = TScan::DeclarationBracket;
            break;
        case '<':
            OpenTag(at);
            break;
        default:  // '>'
            Attach(MakeDeclarationNode(TakePending()));
            at.State = TScan::Content;
            break;
    }
}

// Looks at "-" (a "--" goes back to the declaration) and ">".
void TDxXmlParser::ScanDeclarationComment(char c, TCursor& at) {
    if (c == '-') {
        if (NextChar() == '-') at.State = TScan::Declaration;
    } else {
        // Warned about, but kept: the text stays whole.
        WarnAt(TWarning::UnexpectedGt);
    }
    ++BuffLen;
}

// Looks at "]" only: "]>" goes back to the declaration, whose ">" then ends
// it.
void TDxXmlParser::ScanDeclarationBracket(char, TCursor& at) {
    ++BuffLen;
    if (NextChar() == '>') at.State = TScan::Declaration;
}

// Looks at "<" and ">".
void TDxXmlParser::ScanProcessingInstruction(char c, TCursor& at) {
    if (c == '<') {
        OpenTag(at);
    } else {
        if (at.Prev != '?') WarnAt(TWarning::PiEndExpected);
        Attach(MakeProcessingNode(TakePending()));
        at.State = TScan::Content;
    }
}

// A "<" outside a start tag: the pending text before it becomes a text node,
// and a start tag begins.
void TDxXmlParser::OpenTag(TCursor& at) {
    if (BuffLen > 0) {
        Attach(MakeTextNode(TakePending()));
    } else {
        BuffStart = Index + 1;
    }
    at.State = TScan::StartTag;
}

// The ">" of a start tag: the element, open unless written as "<name/>".
void TDxXmlParser::CloseStartTag(TCursor& at) {
    TDxTagNode* node = Attach(MakeElementNode(TakePending()));
    if (FOnStartTag) FOnStartTag(this, node);
    if (at.Prev == '/') {
        node->SetIsEmptyElement(true);
        if (FOnTag) FOnTag(this, node);
    } else {
        CurrentTags.Push(LowerName(node->Caption()), node);
    }
    at.State = TScan::Content;
}

// The ">" of an end tag: closes the innermost open element when the names
// match; an end tag of another name closes nothing and is warned about.
void TDxXmlParser::CloseEndTag(TCursor& at) {
    const std::string_view raw = TakePending();
    if (LowerEquals(raw, CurrentTags.LastTag())) {
        if (FOnEndTag) {
            const std::string name = CurrentTags.Pop();
            FOnEndTag(this, name);
        } else {
            CurrentTags.Drop();
        }
    } else {
        const std::string name = LowerName(raw);
        WarnAt(TWarning::EndTagWithoutStart, name);
        if (FOnEndTag) FOnEndTag(this, name);
    }
    at.State = TScan::Content;
}

void TDxXmlParser::WarnAt(TWarning kind, const std::string& name) {
    AdvancePosition(Index);
    switch (kind) {
        case TWarning::UnexpectedLt:
            Warn(VtFormat(kUnexpectedLtAt, CharPos, LineNum), kUnexpectedLt);
            break;
        case TWarning::UnexpectedGt:
            Warn(VtFormat(kUnexpectedGtAt, CharPos, LineNum), kUnexpectedGt);
            break;
        case TWarning::EndTagWithoutStart:
            Warn(kEndTagWithoutStart + name + VtFormat(kEndTagWithoutStartAt, CharPos, LineNum),
                 FOnSyntaxWarning ? kEndTagWithoutStart + name + ">" : std::string());
            break;
        case TWarning::PiEndExpected:
            Warn(VtFormat(kPiEndExpectedAt, CharPos, LineNum), kPiEndExpected);
            break;
    }
}

// ---------------------------------------------------------------------------
// Character references

namespace {

struct TEntity {
    std::string_view Name;
    char16_t Code;
};

// Searched in this order.
constexpr TEntity kEntities[] = {
    {"lt", u'<'},        {"gt", u'>'},        {"nbsp", u' '},      {"amp", u'&'},       {"quot", u'"'},
    {"tilde", u'~'},     {"iexcl", 0xA1},     {"cent", 0xA2},      {"pound", 0xA3},     {"curren", 0xA4},
    {"yen", 0xA5},       {"brvbar", 0xA6},    {"sect", 0xA7},      {"uml", 0xA8},       {"copy", 0xA9},
    {"ordf", 0xAA},      {"laquo", 0xAB},     {"not", 0xAC},       {"shy", 0xAD},       {"reg", 0xAE},
    {"macr", 0xAF},      {"deg", 0xB0},       {"plusmn", 0xB1},    {"sup2", 0xB2},      {"sup3", 0xB3},
    {"acute", 0xB4},     {"micro", 0xB5},     {"para", 0xB6},      {"middot", 0xB7},    {"ccedil", 0xB8},
    {"sup1", 0xB9},      {"ordm", 0xBA},      {"raquo", 0xBB},     {"frac14", 0xBC},    {"frac12", 0xBD},
    {"frac34", 0xBE},    {"times", 0xD7},
};
constexpr size_t kLongestEntityName = 6;

// The UTF-16 code unit a name stands for, or -1 when it stands for none.
int32_t EntityCodeUnit(std::string_view name) {
    if (name.empty()) return -1;
    if (name.front() == '#') {
        const int32_t v = Int32TextOr(name.substr(1), 0);
        return v > 0 ? (v & 0xFFFF) : -1;
    }
    if (name.size() > kLongestEntityName) return -1;
    char lower[kLongestEntityName];
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
    const std::string_view key(lower, name.size());
    for (const TEntity& e : kEntities)
        if (e.Name == key) return e.Code;
    return -1;
}

// Collects decoded UTF-16 code units: two references that decode to the two
// halves of a surrogate pair make one character, as in a UTF-16 text; a half
// left alone becomes U+FFFD.
struct TUnitWriter {
    std::string& Out;
    char16_t High = 0;

    void Unit(char16_t u) {
        if (High != 0) {
            if (u >= 0xDC00 && u <= 0xDFFF) {
                AppendUtf8(Out, 0x10000 + ((static_cast<char32_t>(High) - 0xD800) << 10) + (u - 0xDC00u));
                High = 0;
                return;
            }
            Flush();
        }
        if (u >= 0xD800 && u <= 0xDBFF) {
            High = u;
        } else {
            AppendUtf8(Out, u);  // a lone low half becomes U+FFFD there
        }
    }
    void Flush() {
        if (High != 0) {
            AppendUtf8(Out, kReplacementChar);
            High = 0;
        }
    }
    void Text(std::string_view t) {
        if (t.empty()) return;
        Flush();
        Out.append(t);
    }
    void Entity(std::string_view name) {
        const int32_t unit = EntityCodeUnit(name);
        if (unit >= 0) {
            Unit(static_cast<char16_t>(unit));
        } else if (!name.empty()) {
            if (name.front() != '#') Text("&");
            Text(name);
        }
    }
};

bool IsHardTerminator(unsigned char c) {
    return c == ' ' || c == '%' || c == '&' || c == '+' || c == '<' || c == '>';
}

bool IsNameByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#' || c < 32;
}

}  // namespace

std::string DecodeEntity(std::string_view name) {
    std::string out;
    TUnitWriter writer{out};
    writer.Entity(name);
    writer.Flush();
    return out;
}

std::string DecodeEntities(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    TUnitWriter writer{out};
    enum class TEnd { Semicolon, Hard, Soft, EndOfText };
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        const size_t amp = s.find('&', i);
        if (amp == std::string_view::npos) {
            writer.Text(s.substr(i));
            break;
        }
        writer.Text(s.substr(i, amp - i));
        // The name runs up to ";" or a terminator. Characters below 32 and
        // above 255 belong to it; the other non-letters end it.
        size_t j = amp + 1;
        TEnd end = TEnd::EndOfText;
        while (j < n) {
            const auto b = static_cast<unsigned char>(s[j]);
            if (b == ';') {
                end = TEnd::Semicolon;
                break;
            }
            if (b < 0x80) {
                if (IsNameByte(b)) {
                    ++j;
                    continue;
                }
                end = IsHardTerminator(b) ? TEnd::Hard : TEnd::Soft;
                break;
            }
            size_t k = j;
            if (DecodeUtf8(s, k) <= 0xFF) {
                end = TEnd::Soft;
                break;
            }
            j = k;
        }
        const std::string_view name = s.substr(amp + 1, j - amp - 1);
        switch (end) {
            case TEnd::Semicolon:
                writer.Entity(name);
                i = j + 1;
                break;
            case TEnd::Hard:
                if (name.empty()) {
                    writer.Text("&");
                } else {
                    writer.Entity(name);
                }
                i = j;
                break;
            case TEnd::Soft:
            case TEnd::EndOfText: {
                // Without ";" only a short name that really decodes is taken
                // as a reference; anything else stays as written, and the
                // terminator is kept either way.
                const int32_t unit = name.size() <= kLongestEntityName ? EntityCodeUnit(name) : -1;
                if (unit >= 0) {
                    writer.Unit(static_cast<char16_t>(unit));
                } else {
                    writer.Text(s.substr(amp, j - amp));
                }
                i = j;
                break;
            }
        }
    }
    writer.Flush();
    return out;
}

}  // namespace vt

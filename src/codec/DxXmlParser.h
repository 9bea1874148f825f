#pragma once
// A small, forgiving markup parser. It turns XML-like text into a tree of
// nodes, never fails on malformed input (it records warnings and keeps going)
// and offers look-ups by element name. It is not a conforming XML parser: no
// namespaces, no validation, no DTD, and it decodes no character references by
// itself (DecodeEntities does that for the callers who want it).
//
// Texts are UTF-8. Where a result counts characters (lengths, columns in
// warnings, the order of SortChildren) it counts UTF-16 code units, so that the
// results match those of the UTF-16 senders. The scanner's own positions
// (Index, BuffStart, BuffLen) are byte offsets into the UTF-8 text.
//
// Nothing here recurses over the depth of a tree: deeply nested input (say
// 100 000 open elements) parses, searches, renders and is destroyed with
// explicit stacks.

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt {

class TDxNode;
class TDxTagNode;
class TDxCustomMLParser;

// Node types (TDxNode::NodeType).
inline constexpr int dxntNone = 0;         // root, or not typed yet
inline constexpr int dxntElement = 1;      // Caption: element name as written
inline constexpr int dxntText = 2;         // Caption "PCDATA", Text: raw character data
inline constexpr int dxntComment = 3;      // Caption "!", Text: comment body, trimmed
inline constexpr int dxntDeclaration = 4;  // Caption "!" + first word, Text: the rest
inline constexpr int dxntCData = 5;        // Caption "CDATA", Text: section body
inline constexpr int dxntProcessing = 6;   // Caption: target name, Params: pseudo-attributes

// A set of node types 0 to 7.
using TDxNodeTypes = std::bitset<8>;

using TDxNodeEvent = std::function<void(TDxNode* sender, TDxNode* node)>;
using TDxTagNotifyEvent = std::function<void(TDxCustomMLParser* sender, TDxTagNode* node)>;
using TDxSyntaxNotifyEvent =
    std::function<void(TDxCustomMLParser* sender, const std::string& text, int col, int row)>;
using TDxTagCloseEvent = std::function<void(TDxCustomMLParser* sender, const std::string& text)>;

namespace detail {
// Nodes and child lists are small, many and short-lived: a message makes
// dozens of them and frees them all again. They come from a per-thread cache
// of small blocks, which spares the general allocator most of that work.
// (With a sanitizer they come from the general allocator, so that its checks
// see every block.)
void* DxBlockAllocate(std::size_t size);
void DxBlockFree(void* block, std::size_t size) noexcept;

template <class T>
struct TDxBlockAllocator {
    using value_type = T;
    TDxBlockAllocator() = default;
    template <class U>
    TDxBlockAllocator(const TDxBlockAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(DxBlockAllocate(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { DxBlockFree(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const TDxBlockAllocator<U>&) const noexcept {
        return true;
    }
};
}  // namespace detail

// The children of a node, in order; the list owns them.
using TDxNodeList = std::vector<std::unique_ptr<TDxNode>, detail::TDxBlockAllocator<std::unique_ptr<TDxNode>>>;

// One node of the tree. A node owns its children; a node without a parent is
// owned by whoever holds its unique_ptr. Children are handed in and out as
// unique_ptr, so ownership is never ambiguous.
class TDxNode {
public:
    TDxNode() = default;
    // A node of the given type, caption and text.
    TDxNode(int nodeType, std::string_view caption, std::string_view text)
        : FCaption(caption), FText(text), FNodeType(nodeType) {}
    // Frees the children (last first) without recursing, however deep the
    // subtree. A node that has a parent is destroyed only through that parent
    // (ClearChildren, Clear, or the parent's own destruction); take it out with
    // DeleteChild first to destroy it alone.
    virtual ~TDxNode();
    TDxNode(const TDxNode&) = delete;
    TDxNode& operator=(const TDxNode&) = delete;

    // Virtual constructor: a new, empty node of the same class.
    virtual std::unique_ptr<TDxNode> Create() const;

    virtual TDxNode* GetParent() const { return FParent; }
    // Moves this node, which must have a parent, to the end of `value`'s
    // children; with nullptr the node leaves its parent and the caller receives
    // it. Nothing happens (nullptr returned) when `value` is the current parent
    // or the node itself. Throws EVtListError for a node without parent (give it
    // a parent with AddChild) and for a `value` inside this node's own subtree,
    // which would make the tree a cycle.
    virtual std::unique_ptr<TDxNode> SetParent(TDxNode* value);
    // The child at `index`; EVtListError outside 0 .. ChildCount-1.
    virtual TDxNode* GetChild(int index) const;
    // Appends the node and returns it. Throws EVtListError (and frees the
    // node) when this node lies inside the node's own subtree; a node that
    // still has a parent is refused without being freed, its parent owns it.
    virtual TDxNode* AddChild(std::unique_ptr<TDxNode> node);
    // Appends the node, then moves it to `index` (clamped to the list).
    virtual TDxNode* InsertChild(int index, std::unique_ptr<TDxNode> node);
    // A new node of this node's class with the given Text and Data, appended.
    virtual TDxNode* CreateChild(std::string_view text, void* object);
    // Takes a direct child out of the list and hands it to the caller; nullptr
    // when `node` is not a child of this node.
    virtual std::unique_ptr<TDxNode> DeleteChild(TDxNode* node);

    // Frees all children, empties Params and Text, sets NodeType to 0 and Data
    // to nullptr; Caption and Tag stay.
    void Clear();
    // Frees all children, last first.
    void ClearChildren();

    int NodeType() const { return FNodeType; }
    void SetNodeType(int value) { FNodeType = value; }
    // Position among the parent's children; -1 without a parent. Setting it
    // moves the node within the parent's list (clamped to the list).
    int Index() const { return FIndexInParent; }
    void SetIndex(int value);
    void* Data() const { return FData; }
    void SetData(void* value) { FData = value; }
    TDxNode* Parent() const { return GetParent(); }
    int ChildCount() const { return static_cast<int>(FChildren.size()); }
    TDxNode* Child(int index) const { return GetChild(index); }
    // Attributes, one "name=value" line each (quotes removed), or a bare name.
    const std::vector<std::string>& Params() const { return FParams; }
    std::vector<std::string>& Params() { return FParams; }
    // Number of ancestors; the root has 0.
    int Level() const;
    const std::string& Caption() const { return FCaption; }
    void SetCaption(std::string value) { FCaption = std::move(value); }
    int Tag() const { return FTag; }
    void SetTag(int value) { FTag = value; }
    const std::string& Text() const { return FText; }
    void SetText(std::string value) { FText = std::move(value); }
    const TDxNodeEvent& OnEach() const { return FOnEach; }
    void SetOnEach(TDxNodeEvent value) { FOnEach = std::move(value); }

    // Index of the first direct child whose Text equals `findText` without
    // regard to case, or -1.
    int Find(std::string_view findText) const;
    // Fires OnEach(this, node), then the same for every node below `node`,
    // depth first, parent before children. The handler must not add or remove
    // nodes of that subtree.
    void ApplyToEach(TDxNode* node);
    // ApplyToEach(this); true.
    bool ForEach();
    // Reorders the direct children by their lower-cased Text, compared UTF-16
    // code unit by code unit; equal keys keep no particular order.
    void SortChildren();
    // True when some Params line begins, without regard to case, with
    // `paramName` followed by "=".
    bool ParamExists(std::string_view paramName) const;
    // The value of the first "name=value" line whose name equals `paramName`
    // without regard to case; empty when there is none.
    std::string ParamValue(std::string_view paramName) const;
    // The following or preceding sibling, or nullptr.
    TDxNode* Next() const;
    TDxNode* Previous() const;
    // Copies Caption, Data, Tag, Text, Params and NodeType; not the children.
    void Assign(const TDxNode& node);

    // The direct children, for walking the tree without index checks.
    const TDxNodeList& Children() const { return FChildren; }

    static void* operator new(std::size_t size) { return detail::DxBlockAllocate(size); }
    static void operator delete(void* block, std::size_t size) noexcept { detail::DxBlockFree(block, size); }

protected:
    // Tag nodes link only with tag nodes, so that their typed accessors hold.
    virtual bool IsTagNode() const { return false; }

private:
    friend class TDxXmlParser;  // links the leaves it makes without checks
    void Link(std::unique_ptr<TDxNode> node);
    std::unique_ptr<TDxNode> Unlink();
    void Renumber(size_t from);

    TDxNodeList FChildren;
    std::string FCaption;
    std::string FText;
    void* FData = nullptr;
    std::vector<std::string> FParams;
    int FTag = 0;
    int FNodeType = dxntNone;
    TDxNode* FParent = nullptr;
    int FIndexInParent = -1;
    TDxNodeEvent FOnEach;
};

class TDxTagNodeList;

// The node class of parsed trees. Its parent and children are tag nodes too
// (linking a plain TDxNode with a tag node throws EVtListError).
class TDxTagNode : public TDxNode {
public:
    TDxTagNode() = default;
    TDxTagNode(int nodeType, std::string_view caption, std::string_view text) : TDxNode(nodeType, caption, text) {}

    std::unique_ptr<TDxNode> Create() const override;
    TDxTagNode* GetParent() const override { return static_cast<TDxTagNode*>(TDxNode::GetParent()); }
    TDxTagNode* GetChild(int index) const override { return static_cast<TDxTagNode*>(TDxNode::GetChild(index)); }
    TDxTagNode* AddChild(std::unique_ptr<TDxNode> node) override {
        return static_cast<TDxTagNode*>(TDxNode::AddChild(std::move(node)));
    }
    TDxTagNode* InsertChild(int index, std::unique_ptr<TDxNode> node) override {
        return static_cast<TDxTagNode*>(TDxNode::InsertChild(index, std::move(node)));
    }
    TDxTagNode* CreateChild(std::string_view text, void* object) override {
        return static_cast<TDxTagNode*>(TDxNode::CreateChild(text, object));
    }
    TDxTagNode* Parent() const { return GetParent(); }
    TDxTagNode* Child(int index) const { return GetChild(index); }

    // True for an element written as <name ... />.
    bool IsEmptyElement() const { return FIsEmptyElement; }
    void SetIsEmptyElement(bool value) { FIsEmptyElement = value; }
    // The captions from the outermost ancestor down to this node, joined with
    // "/": an element b inside a top-level element a reads "/a/b".
    std::string Pedigree() const;

    // The first descendant (depth first, a node before its contents and before
    // its later siblings) whose Caption equals `tag` without regard to case;
    // the node itself is not compared. nullptr when none matches.
    TDxTagNode* Find(std::string_view tag) const;
    // For each of `tags`, what Find would return, all found in one walk.
    // `found` holds at least as many entries as `tags`.
    void FindEach(std::span<const std::string_view> tags, std::span<TDxTagNode*> found) const;
    // The Text of every text node in the subtree (this node included), in
    // document order.
    std::string GetPCData() const;
    // The UTF-16 length of GetPCData.
    int GetPCDataLength() const;
    // GetPCData of Find(tag); empty when there is none.
    std::string GetTagValue(std::string_view tag) const;
    // GetTagValue read as an integer (leading blanks, sign, decimal digits or
    // "$", "x", "0x" and hexadecimal digits, signed 32-bit); `defaultValue`
    // for any other text, trailing blanks and line breaks included.
    int32_t GetTagIntValue(std::string_view tag, int32_t defaultValue) const;
    // Clears `items`, then adds every descendant (depth first, parent before
    // children) whose Caption equals `tag` without regard to case; "" or "*"
    // selects all of them.
    void GetTags(std::string_view tag, TDxTagNodeList& items) const;
    // As GetTags, keeping only nodes whose NodeType is in `nodeTypes`.
    void GetTagsByType(std::string_view tag, TDxTagNodeList& items, TDxNodeTypes nodeTypes) const;
    // As GetTags, keeping only nodes whose value of `paramName` equals
    // `paramValue` without regard to case.
    void GetTagsByParam(std::string_view tag, TDxTagNodeList& items, std::string_view paramName,
                        std::string_view paramValue) const;
    using TDxNode::Next;
    // The next sibling of that node type, or nullptr.
    TDxTagNode* Next(int nodeType) const;
    // The subtree as indented markup; lines end with a lone CR, nothing is
    // escaped. The size of the output grows with the square of the nesting
    // depth (every line is indented by its level).
    std::string Render() const;

protected:
    bool IsTagNode() const override { return true; }

private:
    template <class Keep>
    void CollectTags(std::string_view tag, TDxTagNodeList& items, Keep keep) const;

    bool FIsEmptyElement = false;
};

// An ordered list of tag nodes that it does not own.
class TDxTagNodeList {
public:
    int Count() const { return static_cast<int>(FItems.size()); }
    int Add(TDxTagNode* item);
    // Inserts at `index` (clamped to the list).
    void Insert(int index, TDxTagNode* item);
    // Ignored outside the list.
    void Delete(int index);
    void Clear() { FItems.clear(); }
    void AddList(const TDxTagNodeList& list);
    int IndexOf(const TDxTagNode* item) const;
    // Ascending by Caption without regard to case; equal captions keep no
    // particular order.
    void Sort();
    // How many earlier items share the node's caption (0 for the first of its
    // name); for a node not in the list, the number of items with that caption
    // minus one.
    int Occurence(const TDxTagNode* node) const;
    int GetTagCount(std::string_view tag) const;
    // The index-th item (from 0) with that caption, or nullptr.
    TDxTagNode* FindTagByIndex(std::string_view tag, int index) const;
    // The first item with that caption whose value of `name` equals `value`
    // without regard to case, or nullptr.
    TDxTagNode* FindTagByParam(std::string_view tag, std::string_view name, std::string_view value) const;
    // nullptr outside the list.
    TDxTagNode* GetItem(int index) const;
    TDxTagNode* operator[](int index) const { return GetItem(index); }
    // An item's caption; empty outside the list.
    std::string GetString(int index) const;
    // Sets an item's caption; nothing outside the list.
    void SetString(int index, std::string value);

private:
    std::vector<TDxTagNode*> FItems;
};

// The open elements during a parse: lower-cased name and node, top last.
class TDxParserStack {
public:
    int Count() const { return static_cast<int>(FItems.size()); }
    void Push(std::string lowerName, TDxTagNode* node) { FItems.emplace_back(std::move(lowerName), node); }
    // Removes the top entry and returns its name; "" when empty.
    std::string Pop();
    // Removes the top entry, if any.
    void Drop() {
        if (!FItems.empty()) FItems.pop_back();
    }
    // True when some entry equals `tag` lower-cased.
    bool ContainsTag(std::string_view tag) const;
    // The top name, "" when empty; the top node, nullptr when empty.
    const std::string& LastTag() const;
    TDxTagNode* LastNode() const { return FItems.empty() ? nullptr : FItems.back().second; }
    void Clear() { FItems.clear(); }

private:
    std::vector<std::pair<std::string, TDxTagNode*>> FItems;
};

// Tree root, warnings, events and the stack of open elements; the scanner is
// the subclass's.
class TDxCustomMLParser {
public:
    TDxCustomMLParser();
    virtual ~TDxCustomMLParser();
    TDxCustomMLParser(const TDxCustomMLParser&) = delete;
    TDxCustomMLParser& operator=(const TDxCustomMLParser&) = delete;

    // Empties the tree (as TDxNode::Clear) and the stack. Ignored while a
    // parse runs: the scanner still holds nodes of the tree.
    void Clear();
    // Builds the tree under Root and fills Warnings; a Parse called from an
    // event handler during a parse does nothing. Invalid UTF-8 in the text is
    // replaced by U+FFFD first, so every node holds valid UTF-8.
    virtual void Parse(std::string text) = 0;

    // The root: type 0, empty caption. Nodes stay valid until the next Parse,
    // the next Clear or the parser's destruction.
    TDxTagNode* Root() const { return FRoot.get(); }
    // The long forms of the warnings of the last parse.
    const std::vector<std::string>& Warnings() const { return FWarnings; }
    bool IsParsing() const { return Parsing; }

    // The handlers must not detach or free nodes of the tree being built.
    void SetOnStartTag(TDxTagNotifyEvent value) { FOnStartTag = std::move(value); }
    void SetOnTag(TDxTagNotifyEvent value) { FOnTag = std::move(value); }
    void SetOnEndTag(TDxTagCloseEvent value) { FOnEndTag = std::move(value); }
    void SetOnSyntaxWarning(TDxSyntaxNotifyEvent value) { FOnSyntaxWarning = std::move(value); }
    const TDxTagNotifyEvent& OnStartTag() const { return FOnStartTag; }
    const TDxTagNotifyEvent& OnTag() const { return FOnTag; }
    const TDxTagCloseEvent& OnEndTag() const { return FOnEndTag; }
    const TDxSyntaxNotifyEvent& OnSyntaxWarning() const { return FOnSyntaxWarning; }

protected:
    // Row and column (both from 1, the column in UTF-16 code units) of the
    // character being examined, brought up to date when a warning is reported.
    int LineNum = 1;
    int CharPos = 1;
    // Byte offset (from 0) of the character being examined.
    size_t Index = 0;
    // The pending text not yet turned into a node: BuffLen bytes from BuffStart.
    size_t BuffStart = 0;
    size_t BuffLen = 0;
    TDxParserStack CurrentTags;
    bool Parsing = false;
    std::string FText;
    std::unique_ptr<TDxTagNode> FRoot;
    std::vector<std::string> FWarnings;
    TDxTagNotifyEvent FOnStartTag;
    TDxTagNotifyEvent FOnTag;
    TDxSyntaxNotifyEvent FOnSyntaxWarning;
    TDxTagCloseEvent FOnEndTag;
};

// The XML scanner: a state machine over the text. Parse reads the characters
// that the current state has no use for in runs, and hands each other one to
// the handler of its state (Scan...), which makes nodes and moves on to the
// next state.
class TDxXmlParser final : public TDxCustomMLParser {
public:
    void Parse(std::string text) override;

private:
    // What the characters read so far have opened.
    enum class TScan : unsigned char {
        Content,
        StartTag,
        EndTag,
        Comment,
        Declaration,
        DeclarationComment,  // between "--" pairs inside a declaration
        DeclarationBracket,  // between "[" and "]>" inside a declaration
        ProcessingInstruction,
    };
    enum class TWarning : unsigned char { UnexpectedLt, UnexpectedGt, EndTagWithoutStart, PiEndExpected };

    // Where the scan stands: the state, and the character before Index.
    // Parse keeps it in a local that the handlers update, so that it stays in
    // registers through the hot loop.
    struct TCursor {
        TScan State = TScan::Content;
        char Prev = '\0';  // none yet; never equal to any character looked for
    };

    // One handler per state, for the character at Index, one of those the
    // state looks at. Each either counts the character into the pending text
    // or ends the pending text there.
    void ScanContent(char c, TCursor& at);
    void ScanStartTag(char c, TCursor& at);
    void ScanEndTag(char c, TCursor& at);
    void ScanComment(char c, TCursor& at);
    void ScanDeclaration(char c, TCursor& at);
    void ScanDeclarationComment(char c, TCursor& at);
    void ScanDeclarationBracket(char c, TCursor& at);
    void ScanProcessingInstruction(char c, TCursor& at);

    // What several states share: a "<" that opens a tag, the ">" that ends a
    // start tag or an end tag.
    void OpenTag(TCursor& at);
    void CloseStartTag(TCursor& at);
    void CloseEndTag(TCursor& at);

    // The character after Index, '\0' at the end of the text.
    char NextChar() const { return Index + 1 < FText.size() ? FText[Index + 1] : '\0'; }
    // The pending text; TakePending empties it, to begin after Index.
    std::string_view Pending() const { return std::string_view(FText).substr(BuffStart, BuffLen); }
    std::string_view TakePending() {
        const std::string_view w = Pending();
        SkipPending();
        return w;
    }
    void SkipPending() {
        BuffStart = Index + 1;
        BuffLen = 0;
    }

    // Reports a warning at Index; `name` is the end tag's for EndTagWithoutStart.
    void WarnAt(TWarning kind, const std::string& name = std::string());
    void Warn(std::string longForm, const std::string& shortForm);
    void AdvancePosition(size_t to);
    TDxTagNode* Attach(std::unique_ptr<TDxTagNode> node);

    // The byte offset that LineNum and CharPos describe.
    size_t FPositionAt = 0;
};

// Character references. DecodeEntity decodes one name ("amp", "#65", "#x41");
// DecodeEntities decodes every reference of a text. See the .cpp for the rules.
std::string DecodeEntity(std::string_view name);
std::string DecodeEntities(std::string_view s);

}  // namespace vt

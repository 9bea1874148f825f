/*
 * Unit tests for the markup parser, its node tree, the tag-node list, the parser stack and the
 * entity decoder. Most tests parse text with a TDxXmlParser and compare the result with an exact
 * string: a Dump of the tree, the joined warnings, the events fired or a look-up value. Any change
 * in node type numbers, captions, warning wording or column counting therefore shows up as a
 * mismatch. Other tests build TDxNode trees by hand to check index bookkeeping, reparenting,
 * sorting and ownership, and the last groups feed deep, long and concurrent input.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "base/VtErrors.h"
#include "codec/DxXmlParser.h"

namespace vt {
namespace {

// A compact picture of a subtree: "type:caption" then ="text" when there is
// text, [params;...] when there are attributes, "/" for an empty element and
// (children ...) when there are children.
std::string Dump(const TDxNode& node) {
    // Recursion depth equals tree depth, so this helper is only used on the small tree tables; the
    // deep-nesting case checks its tree through look-ups instead. Example: "<a>x</a>" dumps as
    // 1:a(2:PCDATA="x"), with the node type printed as its integer value.
    std::string out = std::to_string(node.NodeType()) + ":" + node.Caption();
    // Empty text adds nothing, so an empty CDATA section dumps as just 5:CDATA.
    if (!node.Text().empty()) out += "=\"" + node.Text() + "\"";
    if (!node.Params().empty()) {
        out += "[";
        // Params are stored already joined as name=value, with the quotes removed by the parser,
        // so they print as in img[src=a b.png;alt=x].
        for (size_t i = 0; i < node.Params().size(); ++i) {
            if (i > 0) out += ";";
            out += node.Params()[i];
        }
        out += "]";
    }
    // Only tag nodes carry the empty-element flag; for a plain TDxNode the cast yields null and no
    // "/" is added.
    if (const auto* tag = dynamic_cast<const TDxTagNode*>(&node); tag && tag->IsEmptyElement()) out += "/";
    if (node.ChildCount() > 0) {
        out += "(";
        for (int i = 0; i < node.ChildCount(); ++i) {
            if (i > 0) out += " ";
            out += Dump(*node.GetChild(i));
        }
        out += ")";
    }
    return out;
}

// The children of the root, which is what a document is made of.
std::string DumpDocument(const TDxCustomMLParser& parser) {
    std::string out;
    // The root itself is never printed. "  <a/>" has two top-level entries and dumps as 2:PCDATA="
    // " 1:a/.
    for (int i = 0; i < parser.Root()->ChildCount(); ++i) {
        if (i > 0) out += " ";
        out += Dump(*parser.Root()->GetChild(i));
    }
    return out;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    // Each line gets a trailing "\n", so no warnings join to "" and one warning joins to that
    // warning plus "\n". This is the form TreeCase::Warnings is written in.
    for (const auto& line : lines) out += line + "\n";
    return out;
}

// One row of the ParserTrees table: the raw input, the expected DumpDocument output and the
// expected warnings as Joined would build them.
struct TreeCase {
    const char* Input;
    const char* Tree;
    const char* Warnings;  // long forms, each followed by "\n"
};

class ParserTrees : public ::testing::TestWithParam<TreeCase> {};

// A fresh parser for each row keeps warnings from earlier rows out, and streaming the input into
// both messages makes a failing row name itself.
TEST_P(ParserTrees, BuildsTheTreeAndWarnings) {
    const TreeCase& c = GetParam();
    TDxXmlParser parser;
    parser.Parse(c.Input);
    EXPECT_EQ(DumpDocument(parser), c.Tree) << c.Input;
    EXPECT_EQ(Joined(parser.Warnings()), c.Warnings) << c.Input;
}

// Long warning forms append two blanks, then Col and Row padded to five digits. The column is the
// 1-based character position that was being read: in "<a><b>x</a>" the closing '>' of the stray
// end tag is character 11.
INSTANTIATE_TEST_SUITE_P(
    Markup, ParserTrees,
    ::testing::Values(
        TreeCase{"<a>x</a>\n", "1:a(2:PCDATA=\"x\")", ""},
        // End tags ignore letter case; the caption stays as written.
        TreeCase{"<A>x</a>\n", "1:A(2:PCDATA=\"x\")", ""},
        TreeCase{"<a><b>x</a>\n", "1:a(1:b(2:PCDATA=\"x\"))",
                 "End tag found without matching start tag: </a>  Col: 00011  Row: 00001\n"},
        // A stray end tag closes nothing; later content nests in the open element.
        TreeCase{"<a><b></a>c</b>d</a>", "1:a(1:b(2:PCDATA=\"c\") 2:PCDATA=\"d\")",
                 "End tag found without matching start tag: </a>  Col: 00010  Row: 00001\n"},
        TreeCase{"</x><a/>", "1:a/", "End tag found without matching start tag: </x>  Col: 00004  Row: 00001\n"},
        // Whitespace between tags becomes text nodes too.
        TreeCase{"<a>\n  <b>x</b>\n</a>\n", "1:a(2:PCDATA=\"\n  \" 1:b(2:PCDATA=\"x\") 2:PCDATA=\"\n\")", ""},
        TreeCase{"  <a/>", "2:PCDATA=\"  \" 1:a/", ""},
        TreeCase{"<a><br/>x</a>\n", "1:a(1:br/ 2:PCDATA=\"x\")", ""},
        TreeCase{"<a />", "1:a/", ""},
        TreeCase{"<a/b>", "1:a/b", ""},
        // Unclosed elements stay open without a warning.
        TreeCase{"<a><b>text", "1:a(1:b)", ""},
        TreeCase{"<>x</>", "1:(2:PCDATA=\"x\")", ""},
        // Comments, declarations, CDATA, processing instructions.
        TreeCase{"<!-- note -->\n", "3:!=\"note\"", ""},
        TreeCase{"<!---->", "3:!", ""},
        TreeCase{"<!-- a -> b -->", "3:!=\"a -> b\"", ""},
        TreeCase{"<!-- a < b --  >", "3:!=\"a < b\"", ""},
        TreeCase{"<!-- never closed > x", "", ""},
        TreeCase{"<!DOCTYPE html>\n", "4:!DOCTYPE=\"html\"", ""},
        TreeCase{"<!DOCTYPE>", "4:!DOCTYPE", ""},
        TreeCase{"<!>", "0:", ""},
        TreeCase{"<!DOCTYPE x [<!ENTITY y \"z\">]>", "4:!DOCTYPE=\"x [<!ENTITY y \"z\">]\"", ""},
        TreeCase{"<!DOCTYPE x -- c > d -- y>", "4:!DOCTYPE=\"x -- c > d -- y\"",
                 "Unexpected \">\" encountered  Col: 00018  Row: 00001\n"},
        TreeCase{"<![CDATA[ x ]]>\n", "5:CDATA=\" x\"", ""},
        TreeCase{"<![CDATA[<a>&amp;</a>]]>", "5:CDATA=\"<a>&amp;</a>\"", ""},
        TreeCase{"<![CDATA[]]>", "5:CDATA", ""},
        TreeCase{"<![CDATA[é]]>", "5:CDATA=\"é\"", ""},
        TreeCase{"<![cdata[x]]>", "4:![cdata[x]]", ""},
        TreeCase{"<?xml version=\"1.0\"?>", "6:xml[version=1.0]", ""},
        TreeCase{"<?xml version=\"1.0\">", "6:xml[version=1.0]",
                 "\"?>\" expected but \">\" found  Col: 00020  Row: 00001\n"},
        TreeCase{"<?xml-stylesheet type=\"text/xsl\" href='s.xsl'?>", "6:xml-stylesheet[type=text/xsl;href=s.xsl]",
                 ""},
        TreeCase{"<?pé>", "6:p", "\"?>\" expected but \">\" found  Col: 00005  Row: 00001\n"},
        // Attributes: quotes vanish, blanks after "=" are skipped, a line
        // feed outside quotes only joins the pieces.
        TreeCase{"<img src=\"a b.png\" alt='x'>", "1:img[src=a b.png;alt=x]", ""},
        TreeCase{"<a b= 'x\"y' c>", "1:a[b=x\"y;c]", ""},
        TreeCase{"<a b = \"c d\">", "1:a[b;=c d]", ""},
        TreeCase{"<a\tb\r\nc>", "1:a[b;c]", ""},
        TreeCase{"<a b=\n1>", "1:a[b=1]", ""},
        // A character that is warned about stays in the text.
        TreeCase{"<a>x>y</a>\n", "1:a(2:PCDATA=\"x>y\")", "Unexpected \">\" encountered  Col: 00005  Row: 00001\n"},
        TreeCase{"<a<b>", "1:a<b", "Unexpected \"<\" encountered  Col: 00003  Row: 00001\n"},
        // The last character is examined too.
        TreeCase{"<a/>", "1:a/", ""},
        TreeCase{"<a>x</b>", "1:a(2:PCDATA=\"x\")",
                 "End tag found without matching start tag: </b>  Col: 00008  Row: 00001\n"},
        TreeCase{"<a>x", "1:a", ""},
        TreeCase{"", "", ""},
        // "<" inside an end tag, a declaration or a processing instruction
        // starts a new tag; what was pending becomes text.
        TreeCase{"<a></a<b>", "1:a(2:PCDATA=\"a\" 1:b)", ""},
        // Columns count characters (UTF-16 code units), not bytes.
        TreeCase{"éé<a<", "2:PCDATA=\"éé\"", "Unexpected \"<\" encountered  Col: 00005  Row: 00001\n"},
        TreeCase{"\xF0\x9F\x98\x80<a<", "2:PCDATA=\"\xF0\x9F\x98\x80\"",
                 "Unexpected \"<\" encountered  Col: 00005  Row: 00001\n"},
        TreeCase{"\n\r\n<a<", "2:PCDATA=\"\n\r\n\"", "Unexpected \"<\" encountered  Col: 00003  Row: 00003\n"},
        // End-tag names are shown lower-cased.
        TreeCase{"<a></B>", "1:a", "End tag found without matching start tag: </b>  Col: 00007  Row: 00001\n"},
        // Invalid UTF-8 is replaced, so every node holds valid text.
        TreeCase{"<a>\xFF</a>", "1:a(2:PCDATA=\"\xEF\xBF\xBD\")", ""}));

// The input is 256 x's then two '>'. The first '>' is character 257 and is reported at column 257.
// The second is reported at column 1 of row 2, so the row advances after 257 characters even
// without a line feed.
TEST(DxXmlParser, LongLinesWrapTheColumnAfter257Characters) {
    TDxXmlParser parser;
    parser.Parse(std::string(256, 'x') + ">" + std::string(1, '>'));
    ASSERT_EQ(parser.Warnings().size(), 2u);
    EXPECT_EQ(parser.Warnings()[0], "Unexpected \">\" encountered  Col: 00257  Row: 00001");
    EXPECT_EQ(parser.Warnings()[1], "Unexpected \">\" encountered  Col: 00001  Row: 00002");
}

TEST(DxXmlParser, ReportsShortWarningsWithColumnAndRow) {
    struct Seen {
        std::string Text;
        int Col, Row;
    };
    std::vector<Seen> seen;
    TDxXmlParser parser;
    // The handler receives the short text and the column and row as separate numbers. The long
    // forms still reach Warnings(), as the final count of 4 shows.
    parser.SetOnSyntaxWarning([&](TDxCustomMLParser* sender, const std::string& text, int col, int row) {
        EXPECT_EQ(sender, &parser);
        seen.push_back({text, col, row});
    });
    // The first tag's caption becomes "a<b", so the later </A> matches nothing. On row 3, "<?x" is
    // ended by a plain '>' at column 4, and "</A>" closes at column 8 and is quoted lower-cased.
    parser.Parse("<a<b>\n>\n<?x></A>");
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].Text, "Unexpected \"<\" encountered");
    EXPECT_EQ(seen[1].Text, "Unexpected \">\" encountered");
    EXPECT_EQ(seen[2].Text, "\"?>\" expected but \">\" found");
    EXPECT_EQ(seen[3].Text, "End tag found without matching start tag: </a>");
    EXPECT_EQ(seen[0].Col, 3);
    EXPECT_EQ(seen[0].Row, 1);
    EXPECT_EQ(seen[1].Col, 1);
    EXPECT_EQ(seen[1].Row, 2);
    EXPECT_EQ(seen[2].Col, 4);
    EXPECT_EQ(seen[2].Row, 3);
    EXPECT_EQ(seen[3].Col, 8);
    EXPECT_EQ(seen[3].Row, 3);
    EXPECT_EQ(parser.Warnings().size(), 4u);
}

TEST(DxXmlParser, EndTagWarningsCarryTheWholeName) {
    TDxXmlParser parser;
    // The length-taking constructor keeps the embedded NUL. The warning must quote the whole name
    // through it, lower-cased, and column 9 is the closing '>' of the nine-character input. The
    // expected message is 72 bytes long.
    parser.Parse(std::string("<a></B\0c>", 9));
    ASSERT_EQ(parser.Warnings().size(), 1u);
    EXPECT_EQ(parser.Warnings()[0], std::string("End tag found without matching start tag: </b\0c>  Col: 00009  Row: 00001", 72));
}

TEST(DxXmlParser, FiresTagEventsInDocumentOrder) {
    std::vector<std::string> events;
    TDxXmlParser parser;
    parser.SetOnStartTag([&](TDxCustomMLParser*, TDxTagNode* n) { events.push_back("start " + n->Caption()); });
    parser.SetOnTag([&](TDxCustomMLParser*, TDxTagNode* n) { events.push_back("tag " + n->Caption()); });
    parser.SetOnEndTag([&](TDxCustomMLParser*, const std::string& name) { events.push_back("end " + name); });
    // OnTag fires for the self-closed b but not for A. End events carry lower-cased names for both
    // the matched </A> and the unmatched </C>.
    parser.Parse("<A><b/></A></C>");
    EXPECT_EQ(events, (std::vector<std::string>{"start A", "start b", "tag b", "end a", "end c"}));
}

// While IsParsing() is true, a nested Parse or Clear from inside a handler is ignored, so the
// outer document is still built in full.
TEST(DxXmlParser, ParseFromAnEventHandlerDoesNothing) {
    TDxXmlParser parser;
    bool sawParsing = false;
    parser.SetOnStartTag([&](TDxCustomMLParser* sender, TDxTagNode*) {
        sawParsing = sender->IsParsing();
        sender->Parse("<z/>");
        sender->Clear();
    });
    parser.Parse("<a>x</a>");
    EXPECT_TRUE(sawParsing);
    EXPECT_FALSE(parser.IsParsing());
    EXPECT_EQ(DumpDocument(parser), "1:a(2:PCDATA=\"x\")");
}

// Parse resets both the tree and the warning list before reading, and Clear empties the root's
// children.
TEST(DxXmlParser, ParsingAgainStartsFromAnEmptyTreeAndNoWarnings) {
    TDxXmlParser parser;
    parser.Parse("<a><b>x</c>");
    ASSERT_EQ(parser.Warnings().size(), 1u);
    parser.Parse("<d/>");
    EXPECT_EQ(DumpDocument(parser), "1:d/");
    EXPECT_TRUE(parser.Warnings().empty());
    parser.Clear();
    EXPECT_EQ(parser.Root()->ChildCount(), 0);
}

// The exception leaves Parse, yet IsParsing() reads false afterwards. The flag is reset during
// unwinding, so the next Parse is accepted. Passing nullptr removes the handler.
TEST(DxXmlParser, AHandlerThatThrowsLeavesTheParserUsable) {
    TDxXmlParser parser;
    parser.SetOnStartTag([](TDxCustomMLParser*, TDxTagNode*) { throw std::runtime_error("stop"); });
    EXPECT_THROW(parser.Parse("<a>"), std::runtime_error);
    EXPECT_FALSE(parser.IsParsing());
    parser.SetOnStartTag(nullptr);
    parser.Parse("<b/>");
    EXPECT_EQ(DumpDocument(parser), "1:b/");
}

// ---------------------------------------------------------------------------
// Look-ups

struct ValueCase {
    // Raw markup to parse.
    const char* Input;
    // Name to look up, in any letter case.
    const char* Tag;
    // Expected joined text, or "" when no element matches.
    const char* Value;
};

class TagValues : public ::testing::TestWithParam<ValueCase> {};

// GetTagValue matches names case-insensitively, including non-ASCII letters such as Ä against ä.
// It joins only the PCDATA of the first match and its descendants, skipping comments, CDATA and
// processing instructions, and it does not decode entities.
TEST_P(TagValues, ConcatenatesThePlainTextOfTheFirstMatch) {
    TDxXmlParser parser;
    parser.Parse(GetParam().Input);
    EXPECT_EQ(parser.Root()->GetTagValue(GetParam().Tag), GetParam().Value) << GetParam().Input;
}

INSTANTIATE_TEST_SUITE_P(
    Lookups, TagValues,
    ::testing::Values(ValueCase{"<a>x</a>\n", "A", "x"}, ValueCase{"<a>1<b>2</b>3</a>\n", "a", "123"},
                      ValueCase{"<a>\n <b>x</b>\n</a>", "a", "\n x\n"},
                      // First in document order: an element before its contents and
                      // before its later siblings.
                      ValueCase{"<x><a>1</a></x><a>2</a>", "a", "1"},
                      ValueCase{"<a>outer<a>inner</a></a>", "A", "outerinner"},
                      ValueCase{"<a><!-- c --><![CDATA[d]]><?p?>e</a>", "a", "e"},
                      ValueCase{"<a>&lt;</a>", "a", "&lt;"}, ValueCase{"<a>x</a>", "b", ""},
                      ValueCase{"<Ä>x</ä>", "ä", "x"}));

// GetTagIntValue falls back to the default (-1 here) unless the whole text is an integer. Leading
// blanks and a sign are allowed, and "$", "0x" or "x" switches to hexadecimal. Trailing blanks or
// line ends fail, and any value above 2147483647, including $FFFFFFFF, fails rather than wrapping.
TEST(DxTagNode, IntegerValuesFollowTheIntegerTextRule) {
    struct Case {
        const char* Text;
        int32_t Value;
    };
    const Case cases[] = {
        {"42", 42},          {"  -7", -7},         {"$FF", 255},      {"0x10", 16},  {"x10", 16},
        {"5\r\n", -1},       {"5 ", -1},           {"", -1},          {"abc", -1},   {"2147483647", 2147483647},
        {"2147483648", -1},  {"$FFFFFFFF", -1},    {"+3", 3},
    };
    for (const Case& c : cases) {
        TDxXmlParser parser;
        parser.Parse(std::string("<n>") + c.Text + "</n>");
        // The upper-case "N" shows that the look-up ignores letter case.
        EXPECT_EQ(parser.Root()->GetTagIntValue("N", -1), c.Value) << c.Text;
    }
}

// Find compares only descendants, never the node it is called on. It matches any node type by
// caption, so "PCDATA" finds the text node itself.
TEST(DxTagNode, FindSearchesDescendantsOnly) {
    TDxXmlParser parser;
    parser.Parse("<a><b>x</b></a>");
    TDxTagNode* a = parser.Root()->Find("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Find("a"), nullptr);  // the node itself is not compared
    EXPECT_EQ(a->Find("B")->GetPCData(), "x");
    EXPECT_EQ(a->Find("PCDATA")->Text(), "x");
}

// FindEach resolves many names in one call and must give the same answer as a separate Find for
// each one, including a repeated name, an empty name and a name that is absent.
TEST(DxTagNode, FindEachAgreesWithFindForEveryName) {
    TDxXmlParser parser;
    parser.Parse("<r><?b x?><a>1<B>2</B></a><c><a>3</a><Ä/></c><!-- x --></r>");
    const std::string_view names[] = {"a", "b", "B", "c", "ä", "!", "PCDATA", "zz", "", "r", "a"};
    // One result slot per name, filled in the same order as names.
    TDxTagNode* found[std::size(names)];
    parser.Root()->FindEach(names, found);
    for (size_t i = 0; i < std::size(names); ++i) EXPECT_EQ(found[i], parser.Root()->Find(names[i])) << names[i];
    // "b" resolves to <?b x?> rather than <B>, because the processing instruction comes first in
    // document order.
    EXPECT_EQ(found[1]->NodeType(), dxntProcessing);  // any node whose caption matches
    EXPECT_EQ(found[7], nullptr);
}

// GetTags refills the list on each call instead of appending: the "*" call yields 5, not 3+5.
// Elements come in pre-order, so the outer a (k=1) precedes its nested a (k=2), and "*" and ""
// both select every element below the root.
TEST(DxTagNode, GetTagsCollectsDepthFirstParentBeforeChildren) {
    TDxXmlParser parser;
    parser.Parse("<r><a k=\"1\"><a k='2'/></a><b/><A k=\"ONE\"/></r>");
    TDxTagNodeList list;
    parser.Root()->GetTags("a", list);
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(list[0]->ParamValue("k"), "1");
    EXPECT_EQ(list[1]->ParamValue("K"), "2");
    EXPECT_EQ(list[2]->Caption(), "A");

    parser.Root()->GetTags("*", list);
    EXPECT_EQ(list.Count(), 5);
    parser.Root()->GetTags("", list);
    EXPECT_EQ(list.Count(), 5);

    // Parameter names and values both compare case-insensitively here: "one" matches k="ONE".
    parser.Root()->GetTagsByParam("a", list, "k", "one");
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(list[0]->Caption(), "A");

    parser.Parse("<r><!-- c --><a/>t</r>");
    TDxNodeTypes types;
    types.set(dxntComment).set(dxntText);
    // With "*", the type set alone decides what is collected: the comment and the text node in
    // document order, while element a is left out.
    parser.Root()->GetTagsByType("*", list, types);
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list[0]->NodeType(), dxntComment);
    EXPECT_EQ(list[1]->NodeType(), dxntText);
}

// b holds one character above U+FFFF and one é. GetPCDataLength counts UTF-16 units, 2 + 1 = 3.
// Next(type) skips siblings of other types, and Next() with no argument takes the immediate
// comment sibling.
TEST(DxTagNode, PedigreeNextAndPCDataLength) {
    TDxXmlParser parser;
    parser.Parse("<a><b>\xF0\x9F\x98\x80\xC3\xA9</b><!--c--><c/></a>");
    TDxTagNode* b = parser.Root()->Find("b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->Pedigree(), "/a/b");
    EXPECT_EQ(b->GetPCDataLength(), 3);  // a surrogate pair and one more unit
    EXPECT_EQ(b->Next(dxntElement)->Caption(), "c");
    EXPECT_EQ(b->Next()->NodeType(), dxntComment);
    EXPECT_EQ(b->Next(dxntCData), nullptr);
    EXPECT_EQ(b->Level(), 2);
    EXPECT_EQ(parser.Root()->Level(), 0);
}

// Render ends lines with "\r" and indents two blanks per level below the root. Whitespace-only
// text nodes are dropped, so the second input renders like the first. An element whose only child
// is text stays on one line, and each attribute keeps its original quote character.
TEST(DxTagNode, RendersIndentedMarkupWithCarriageReturns) {
    struct Case {
        const char* Input;
        const char* Output;
    };
    const Case cases[] = {
        {"<a><b>x</b></a>\n", "<a>\r  <b>x</b>\r</a>\r"},
        {"<a>\n  <b>x</b>\n</a>\n", "<a>\r  <b>x</b>\r</a>\r"},
        {"<a><br/><c k=\"v\" q='say \"hi\"' flag/></a>",
         "<a>\r  <br/>\r  <c k=\"v\" q='say \"hi\"' flag/>\r</a>\r"},
        {"<?xml version=\"1.0\"?><a><!-- n --><![CDATA[z]]></a>",
         "<?xml version=\"1.0\"?>\r<a>  <!-- n-->\r  <![CDATA[z]]></a>\r"},
        {"<!DOCTYPE html><a>t</a>", "<!DOCTYPE html>\r<a>t</a>\r"},
        {"<a><b><c/></b></a>", "<a>\r  <b>\r    <c/>\r  </b>\r</a>\r"},
    };
    for (const Case& c : cases) {
        TDxXmlParser parser;
        parser.Parse(c.Input);
        EXPECT_EQ(parser.Root()->Render(), c.Output) << c.Input;
    }
    // A subtree renders with the indent of its own level.
    TDxXmlParser parser;
    parser.Parse("<a><b><c>x</c></b></a>");
    // c is at level 3 (root 0, a 1, b 2), so it gets 2 * (3 - 1) = 4 blanks.
    EXPECT_EQ(parser.Root()->Find("c")->Render(), "    <c>x</c>\r");
}

// ---------------------------------------------------------------------------
// Tree operations

class NodeTree : public ::testing::Test {
protected:
    // A plain TDxNode at level 0. Each test instance gets a fresh one.
    TDxNode root;
    // Creates a child of parent's own class holding the given text, with no data pointer.
    TDxNode* Add(TDxNode& parent, const char* text) { return parent.CreateChild(text, nullptr); }
    // Prints each child as text@index so that index bookkeeping shows beside the order.
    std::string Texts(const TDxNode& n) {
        std::string out;
        for (const auto& c : n.Children()) out += c->Text() + "@" + std::to_string(c->Index()) + " ";
        return out;
    }
};

// SetIndex moves a child and re-numbers its siblings, and an index past the end (99) lands at the
// last slot. DeleteChild hands ownership back and detaches the node, leaving no parent and index
// -1. It returns nullptr for a node that is not a child. On a plain node, Find returns a child
// index by case-insensitive text match, or -1.
TEST_F(NodeTree, ChildrenKeepTheirIndexThroughMoves) {
    Add(root, "a");
    TDxNode* b = Add(root, "b");
    Add(root, "c");
    EXPECT_EQ(Texts(root), "a@0 b@1 c@2 ");
    b->SetIndex(0);
    EXPECT_EQ(Texts(root), "b@0 a@1 c@2 ");
    b->SetIndex(99);
    EXPECT_EQ(Texts(root), "a@0 c@1 b@2 ");
    auto d = std::make_unique<TDxNode>();
    d->SetText("d");
    root.InsertChild(1, std::move(d));
    EXPECT_EQ(Texts(root), "a@0 d@1 c@2 b@3 ");
    std::unique_ptr<TDxNode> taken = root.DeleteChild(root.GetChild(1));
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->Parent(), nullptr);
    EXPECT_EQ(taken->Index(), -1);
    EXPECT_EQ(Texts(root), "a@0 c@1 b@2 ");
    EXPECT_EQ(root.DeleteChild(taken.get()), nullptr);
    EXPECT_EQ(root.GetChild(1)->Next()->Text(), "b");
    EXPECT_EQ(root.GetChild(1)->Previous()->Text(), "a");
    EXPECT_EQ(root.GetChild(0)->Previous(), nullptr);
    EXPECT_EQ(root.Find("C"), 1);
    EXPECT_EQ(root.Find("x"), -1);
}

// Both a too-large and a negative index throw rather than returning null.
TEST_F(NodeTree, GetChildOutsideTheListThrows) {
    Add(root, "a");
    EXPECT_THROW(root.GetChild(1), EVtListError);
    EXPECT_THROW(root.GetChild(-1), EVtListError);
}

// SetParent moves a together with its subtree, so c's level becomes 3 (root, b, a, c). It returns
// nullptr while the node stays owned by the tree, and it refuses to move b below its own
// descendant. Setting the node's own pointer as parent changes nothing.
TEST_F(NodeTree, SetParentMovesAndRefusesCycles) {
    TDxNode* a = Add(root, "a");
    TDxNode* b = Add(root, "b");
    TDxNode* c = Add(*a, "c");
    EXPECT_EQ(a->SetParent(b), nullptr);
    EXPECT_EQ(Texts(root), "b@0 ");
    EXPECT_EQ(a->Parent(), b);
    EXPECT_EQ(c->Level(), 3);
    EXPECT_THROW(b->SetParent(c), EVtListError);
    EXPECT_EQ(b->SetParent(b), nullptr);  // nothing happens
    EXPECT_EQ(b->Parent(), &root);
    // With nullptr, the node leaves the tree and ownership passes to the caller.
    std::unique_ptr<TDxNode> released = a->SetParent(nullptr);
    EXPECT_EQ(released.get(), a);
    EXPECT_EQ(b->ChildCount(), 0);
    EXPECT_THROW(a->SetParent(b), EVtListError);  // no parent to move from
    // Adding a node below itself is refused (the node handed in is freed).
    EXPECT_THROW(c->AddChild(std::move(released)), EVtListError);
    EXPECT_EQ(b->ChildCount(), 0);
}

// Clear resets text, data, node type, params and children, but keeps caption and tag.
TEST_F(NodeTree, ClearKeepsCaptionAndTag) {
    TDxNode* n = Add(root, "t");
    n->SetCaption("cap");
    n->SetTag(5);
    int data = 0;
    n->SetData(&data);
    n->SetNodeType(dxntElement);
    n->Params().push_back("k=v");
    Add(*n, "child");
    n->Clear();
    EXPECT_EQ(n->Caption(), "cap");
    EXPECT_EQ(n->Tag(), 5);
    EXPECT_EQ(n->Text(), "");
    EXPECT_EQ(n->Data(), nullptr);
    EXPECT_EQ(n->NodeType(), dxntNone);
    EXPECT_TRUE(n->Params().empty());
    EXPECT_EQ(n->ChildCount(), 0);
}

// Sorting compares lower-cased UTF-16 code units. The emoji starts with unit 0xD83D, which is
// below U+FF41's unit 0xFF41, so the emoji sorts first even though its code point is higher.
TEST_F(NodeTree, SortChildrenComparesLowerCasedUtf16Units) {
    Add(root, "b");
    Add(root, "\xEF\xBD\x81");  // U+FF41, above a surrogate pair in UTF-16 order
    Add(root, "\xF0\x9F\x98\x80");
    Add(root, "A");
    root.SortChildren();
    EXPECT_EQ(Texts(root), "A@0 b@1 \xF0\x9F\x98\x80@2 \xEF\xBD\x81@3 ");
}

// A parameter exists only as name=value: "bare" has no "=" and "nam" is a prefix, so neither is
// found. The value is everything after the first "=", so OTHER gives "y=z". Assign copies text and
// params but no children.
TEST_F(NodeTree, ParamsAssignAndApplyToEach) {
    TDxNode* n = Add(root, "n");
    n->Params() = {"Name=x", "bare", "other=y=z"};
    EXPECT_TRUE(n->ParamExists("name"));
    EXPECT_FALSE(n->ParamExists("bare"));
    EXPECT_FALSE(n->ParamExists("nam"));
    EXPECT_EQ(n->ParamValue("OTHER"), "y=z");
    EXPECT_EQ(n->ParamValue("bare"), "");
    TDxNode copy;
    copy.Assign(*n);
    EXPECT_EQ(copy.Text(), "n");
    EXPECT_EQ(copy.Params(), n->Params());
    EXPECT_EQ(copy.ChildCount(), 0);

    Add(*n, "n1");
    Add(root, "m");
    std::vector<std::string> visited;
    // The handler is set on the root, which then arrives as sender for every visit.
    root.SetOnEach([&](TDxNode* sender, TDxNode* node) {
        EXPECT_EQ(sender, &root);
        visited.push_back(node->Text());
    });
    EXPECT_TRUE(root.ForEach());
    // ForEach visits the root itself first (text ""), then descendants in pre-order.
    EXPECT_EQ(visited, (std::vector<std::string>{"", "n", "n1", "m"}));
}

// Tag nodes and plain nodes never mix: adding a node of the other class throws.
TEST(DxTagNodeTree, TagNodesLinkOnlyWithTagNodes) {
    TDxTagNode tag;
    TDxNode plain;
    EXPECT_THROW(tag.AddChild(std::make_unique<TDxNode>()), EVtListError);
    EXPECT_THROW(plain.AddChild(std::make_unique<TDxTagNode>()), EVtListError);
    // CreateChild makes a node of the parent's own class.
    TDxTagNode* child = tag.CreateChild("x", nullptr);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->Parent(), &tag);
    EXPECT_EQ(child->Text(), "x");
    EXPECT_EQ(dynamic_cast<TDxTagNode*>(plain.CreateChild("y", nullptr)), nullptr);
}

// Caption look-ups ignore letter case, so a, A and a count as 3. Occurence counts earlier items
// with the same caption: list[3] is the third "a", giving 2. FindTagByIndex is zero-based among
// matching captions.
TEST(DxTagNodeList, LooksUpByCaption) {
    TDxXmlParser parser;
    parser.Parse("<r><a k='1'/><b/><A k='2'/><a k='3'/></r>");
    TDxTagNodeList list;
    parser.Root()->Find("r")->GetTags("*", list);
    ASSERT_EQ(list.Count(), 4);
    EXPECT_EQ(list.GetTagCount("a"), 3);
    EXPECT_EQ(list.Occurence(list[0]), 0);
    EXPECT_EQ(list.Occurence(list[3]), 2);
    EXPECT_EQ(list.FindTagByIndex("a", 1)->ParamValue("k"), "2");
    EXPECT_EQ(list.FindTagByIndex("a", 3), nullptr);
    EXPECT_EQ(list.FindTagByParam("A", "K", "3"), list[3]);
    EXPECT_EQ(list.FindTagByParam("b", "k", "3"), nullptr);
    EXPECT_EQ(list.IndexOf(list[2]), 2);

    TDxTagNodeList other;
    other.Add(list[0]);
    TDxTagNode outside;
    outside.SetCaption("a");
    // For a node that is not in the list, Occurence is the number of items with that caption minus
    // one.
    EXPECT_EQ(other.Occurence(&outside), 0);  // one item of that caption, minus one
    other.AddList(list);
    EXPECT_EQ(other.Count(), 5);
    // An out-of-range index is ignored, and Delete(0) removes one entry, leaving 4.
    other.Delete(99);
    other.Delete(0);
    EXPECT_EQ(other.Count(), 4);

    // After sorting by caption, ignoring case, the three a/A items come first and b is last at
    // index 3.
    list.Sort();
    EXPECT_EQ(list.GetString(3), "b");
    EXPECT_EQ(list.GetString(4), "");
    EXPECT_EQ(list.GetItem(-1), nullptr);
    // SetString renames the node itself, so a tree search then finds it under its new caption.
    list.SetString(3, "c");
    EXPECT_EQ(parser.Root()->Find("c"), list[3]);
    list.SetString(9, "ignored");
    // Insert accepts a null pointer and shifts the rest up.
    list.Insert(0, nullptr);
    EXPECT_EQ(list.Count(), 5);
    EXPECT_EQ(list[0], nullptr);
}

TEST(DxParserStack, PopsAndSearchesLowerCasedNames) {
    // Pop, LastTag and LastNode on an empty stack give "", "" and nullptr rather than failing.
    TDxParserStack stack;
    EXPECT_EQ(stack.Pop(), "");
    EXPECT_EQ(stack.LastTag(), "");
    EXPECT_EQ(stack.LastNode(), nullptr);
    TDxTagNode node;
    stack.Push("a", nullptr);
    stack.Push("b", &node);
    // The pushed names are lower-case, and "A" still matches, so the search ignores letter case.
    // The node pointer pushed with a name may be null.
    EXPECT_TRUE(stack.ContainsTag("A"));
    EXPECT_FALSE(stack.ContainsTag("c"));
    EXPECT_EQ(stack.LastTag(), "b");
    EXPECT_EQ(stack.LastNode(), &node);
    EXPECT_EQ(stack.Pop(), "b");
    EXPECT_EQ(stack.Count(), 1);
}

// ---------------------------------------------------------------------------
// Hostile input: depth and length

TEST(DxXmlParserLimits, DeepNestingParsesSearchesAndFreesWithoutRecursion) {
    // This builds 100000 nested a elements, with the text x and an unclosed b inside the deepest
    // one. Parsing, searching, collecting, visiting, re-parsing and destroying must all cope with
    // this depth. A missing look-up ("zz") walks the whole tree.
    constexpr int kDepth = 100000;
    std::string text;
    for (int i = 0; i < kDepth; ++i) text += "<a>";
    text += "x";
    text += "<b>";
    // Kept on the heap so that reset() destroys the deep tree at a chosen point, separately from
    // the clearing done by the second Parse.
    auto parser = std::make_unique<TDxXmlParser>();
    parser->Parse(text);
    EXPECT_TRUE(parser->Warnings().empty());
    EXPECT_EQ(parser->Root()->GetTagValue("a"), "x");
    EXPECT_EQ(parser->Root()->Find("zz"), nullptr);
    const TDxTagNode* b = parser->Root()->Find("b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->Level(), kDepth + 1);
    TDxTagNodeList all;
    parser->Root()->GetTags("*", all);
    EXPECT_EQ(all.Count(), kDepth + 2);
    int visited = 0;
    parser->Root()->SetOnEach([&](TDxNode*, TDxNode*) { ++visited; });
    parser->Root()->ForEach();
    // ForEach includes the root, so it visits the root, 100000 a's, the text x and b: kDepth + 3.
    EXPECT_EQ(visited, kDepth + 3);
    parser->Parse(text);  // clearing the deep tree
    parser.reset();       // destroying it
}

TEST(DxXmlParserLimits, LongInputsStayLinear) {
    TDxXmlParser parser;
    // A run of 2^20 '<' produces one warning for every '<' after the first and no nodes.
    parser.Parse(std::string(1 << 20, '<'));
    EXPECT_EQ(parser.Warnings().size(), (1u << 20) - 1);
    EXPECT_EQ(parser.Root()->ChildCount(), 0);

    parser.Parse(std::string(1 << 20, 'x') + "<a/>");
    ASSERT_EQ(parser.Root()->ChildCount(), 2);
    EXPECT_EQ(parser.Root()->GetChild(0)->Text().size(), 1u << 20);

    std::string comment = "<!--";
    for (int i = 0; i < 100000; ++i) comment += "    >";
    // Each "    >" inside the comment is just comment text. The whole input still ends as a single
    // comment node.
    parser.Parse(comment + "-->");
    ASSERT_EQ(parser.Root()->ChildCount(), 1);
    EXPECT_EQ(parser.Root()->GetChild(0)->NodeType(), dxntComment);

    std::string closes;
    for (int i = 0; i < 100000; ++i) closes += "<a></b>";
    // Each "</b>" is unmatched because only a is open, so there is exactly one warning per pair.
    parser.Parse(closes);
    EXPECT_EQ(parser.Warnings().size(), 100000u);
}

// Four threads each build 200 short-lived parsers, then leave one parser in their own slot of
// kept. Each thread writes only slot t, so no lock is needed, and join orders those writes before
// the main thread reads them.
TEST(DxXmlParserConcurrent, ParsersOnSeveralThreadsAndTreesFreedOnAnother) {
    std::vector<std::unique_ptr<TDxXmlParser>> kept(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kept.size(); ++t) {
        threads.emplace_back([t, &kept] {
            for (int i = 0; i < 200; ++i) {
                TDxXmlParser parser;
                parser.Parse("<a><b>" + std::to_string(i) + "</b><c/></a>");
                // A failing ASSERT here returns only from the thread's lambda; the thread still
                // ends and is joined.
                ASSERT_EQ(parser.Root()->GetTagValue("b"), std::to_string(i));
            }
            kept[t] = std::make_unique<TDxXmlParser>();
            kept[t]->Parse("<kept>" + std::to_string(t) + "</kept>");
        });
    }
    for (auto& th : threads) th.join();
    for (size_t t = 0; t < kept.size(); ++t) EXPECT_EQ(kept[t]->Root()->GetTagValue("kept"), std::to_string(t));
    // The trees are freed on a thread other than the ones that built them.
    std::thread([&kept] { kept.clear(); }).join();  // freed on a thread that made none of them
}

// ---------------------------------------------------------------------------
// Character references

struct EntityCase {
    // Text handed to DecodeEntities.
    const char* Input;
    // Expected decoded text, in UTF-8.
    const char* Output;
};

class Entities : public ::testing::TestWithParam<EntityCase> {};

TEST_P(Entities, DecodesReferences) {
    // The input is streamed into the message so that a failing row names itself.
    EXPECT_EQ(DecodeEntities(GetParam().Input), GetParam().Output) << GetParam().Input;
}

// A known name decodes to its character, and an unknown one keeps "&" but drops ";". A number
// decodes from the low 16 bits of a value above 0: 65601 is 0x10041, which gives 'A'. Zero or a
// non-number leaves just "#..." without "&".
INSTANTIATE_TEST_SUITE_P(
    References, Entities,
    ::testing::Values(
        EntityCase{"a &amp; b", "a & b"}, EntityCase{"&#65;", "A"}, EntityCase{"&#x41;", "A"},
        EntityCase{"&#$41;", "&#$41;"}, EntityCase{"&#0x41;", "A"}, EntityCase{"&COPY;", "\xC2\xA9"},
        EntityCase{"&zz;", "&zz"}, EntityCase{"& b", "& b"}, EntityCase{"&lt<", "<<"},
        EntityCase{"&;", ""}, EntityCase{"&lt;&gt;&quot;&AMP;", "<>\"&"}, EntityCase{"&nbsp;", " "},
        EntityCase{"&tilde;", "~"}, EntityCase{"&ccedil;", "\xC2\xB8"}, EntityCase{"&times;", "\xC3\x97"},
        EntityCase{"&frac34;&iexcl;", "\xC2\xBE\xC2\xA1"}, EntityCase{"&apos;", "&apos"},
        // Numbers: above 0, low 16 bits; anything else is the name itself.
        // "$" and "-" end a name, so only "x" and "0x" make hexadecimal.
        EntityCase{"&#0;", "#0"}, EntityCase{"&#-5;", "&#-5;"}, EntityCase{"&#abc;", "#abc"},
        EntityCase{"&#;", "#"}, EntityCase{"&#4294967297;", "#4294967297"}, EntityCase{"&#65601;", "A"},
        EntityCase{"&#x20AC;", "\xE2\x82\xAC"},
        // Two references that make a surrogate pair make one character.
        EntityCase{"&#xD83D;&#xDE00;", "\xF0\x9F\x98\x80"}, EntityCase{"&#xD83D;&;&#xDE00;", "\xF0\x9F\x98\x80"},
        EntityCase{"&#xD83D;x", "\xEF\xBF\xBDx"}, EntityCase{"&#xDE00;", "\xEF\xBF\xBD"},
        EntityCase{"&#xD83D;", "\xEF\xBF\xBD"},
        // Hard terminators end the name; the terminator stays.
        EntityCase{"&amp+x", "&+x"}, EntityCase{"&+x", "&+x"}, EntityCase{"&amp%", "&%"},
        EntityCase{"&&amp;", "&&"}, EntityCase{"&lt>", "<>"}, EntityCase{"&zz x", "&zz x"},
        // Soft terminators and the end of the text: only a short name that
        // decodes is taken; nothing is lost.
        EntityCase{"&amp,", "&,"}, EntityCase{"a&,b", "a&,b"}, EntityCase{"x&a", "x&a"}, EntityCase{"&", "&"},
        EntityCase{"x&", "x&"}, EntityCase{"&amp", "&"}, EntityCase{"&#65", "A"}, EntityCase{"&frac14,", "\xC2\xBC,"},
        EntityCase{"&#0000065,", "&#0000065,"}, EntityCase{"&zz.", "&zz."}, EntityCase{"&#abc,", "&#abc,"},
        EntityCase{"&amp\xC3\xA9", "&\xC3\xA9"}, EntityCase{"&\xC3\xA9", "&\xC3\xA9"},
        // Control characters and characters above U+00FF belong to the name.
        EntityCase{"&amp\x01;", "&amp\x01"}, EntityCase{"&#\t65;", "A"}, EntityCase{"&lt\xE2\x82\xAC", "&lt\xE2\x82\xAC"},
        EntityCase{"&lt\xE2\x82\xAC;", "&lt\xE2\x82\xAC"}, EntityCase{"no references", "no references"},
        EntityCase{"", ""}));

TEST(Entities, ANumberWhoseLow16BitsAreZeroGivesNul) {
    // 65536 is 0x10000, so its low 16 bits are 0 and the result holds a NUL. This differs from
    // "&#0;" because the above-zero check uses the whole value.
    EXPECT_EQ(DecodeEntities("a&#65536;b"), std::string("a\0b", 3));
}

TEST(Entities, DecodeEntityTakesOneName) {
    // DecodeEntity takes a bare name without "&" or ";". An empty name gives "".
    EXPECT_EQ(DecodeEntity(""), "");
    EXPECT_EQ(DecodeEntity("amp"), "&");
    EXPECT_EQ(DecodeEntity("Reg"), "\xC2\xAE");
    EXPECT_EQ(DecodeEntity("zz"), "&zz");
    EXPECT_EQ(DecodeEntity("#66"), "B");
    // "#x" has no digits, so it stays as written.
    EXPECT_EQ(DecodeEntity("#x"), "#x");
    // A lone surrogate unit becomes U+FFFD, the replacement character.
    EXPECT_EQ(DecodeEntity("#xD800"), "\xEF\xBF\xBD");
}

TEST(Entities, LongInputsStayLinear) {
    // This covers three cases: 2^20 ampersands with no names, one name 2^20 letters long that
    // never decodes, and 100000 back-to-back references. Each must come back with the expected
    // length and content.
    EXPECT_EQ(DecodeEntities(std::string(1 << 20, '&')), std::string(1 << 20, '&'));
    const std::string longName = "&" + std::string(1 << 20, 'a');
    EXPECT_EQ(DecodeEntities(longName), longName);
    std::string refs;
    for (int i = 0; i < 100000; ++i) refs += "&amp;";
    EXPECT_EQ(DecodeEntities(refs), std::string(100000, '&'));
}

}  // namespace
}  // namespace vt

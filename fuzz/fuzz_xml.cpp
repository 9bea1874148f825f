// Parses arbitrary bytes with the markup parser, then reads them as an XML
// message in both encodings. Nothing may crash, hang or read past the input;
// a message that cannot be decoded is an EVtDecodeError and nothing else.

#include <cstddef>
#include <cstdint>
#include <string>

#include "codec/DxXmlParser.h"
#include "codec/VtXmlMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vt::TDxXmlParser parser;
    parser.Parse(std::string(reinterpret_cast<const char*>(data), size));
    // Walk what was built the ways a caller would.
    vt::TDxTagNodeList all;
    parser.Root()->GetTags("*", all);
    (void)parser.Root()->GetPCDataLength();
    if (all.Count() < 2000) (void)parser.Root()->Render();  // output grows with depth squared

    for (const int32_t code : {vt::vmfVer4_UTF8Xml, vt::vmfVer4_UnicodeXml}) {
        vt::TVantrelMessage msg;
        std::string warnings;
        try {
            vt::MessageFromXml(msg, code, data, size, warnings);
        } catch (const vt::EVtDecodeError&) {
        }
    }
    return 0;
}

// Decodes character references in arbitrary text. The result is never longer
// than the text, and a text without "&" comes back as it went in.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "codec/DxXmlParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string decoded = vt::DecodeEntities(text);
    // A reference is never shorter than what it decodes to, and every other
    // byte is copied: the output never grows.
    if (decoded.size() > size) std::abort();
    if (text.find('&') == std::string_view::npos && decoded != text) std::abort();
    (void)vt::DecodeEntity(text.substr(0, 16));
    return 0;
}

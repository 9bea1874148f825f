#pragma once
// The XML message: one element per field, UTF-8 or UTF-16LE. The reader
// finds each field's element by name anywhere in the document.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/VtErrors.h"
#include "core/VantrelMessage.h"
#include "core/VtFormatCodes.h"

namespace vt {

// Parses an XML message text (UTF-8 for vmfVer4_UTF8Xml, UTF-16LE otherwise,
// up to the first NUL byte or code unit) and fills `msg`; `warnings` receives
// the parser's warning lines, each followed by CR LF ("" when none).
void MessageFromXml(TVantrelMessage& msg, int32_t formatCode, const uint8_t* data, size_t length,
                    std::string& warnings);

// Reads "yyyy-mm-dd hh:nn:ss.zzz" at fixed positions (separators ignored);
// an invalid date or time is an EVtDecodeError.
TTimeStamp XmlTimeStampToDateTime(std::string_view text);

// The XML message text, UTF-8 or UTF-16LE. Throws EVtClientError when the
// time stamp is not a valid date and time: the reader refuses such messages.
// MsgContent has no element. Details are written with "&", "<" and ">" as
// character references, which the reader decodes. The other texts are read
// back unchanged, references included, so "&" stays as it is there, while
// "<" and ">" (which would break the markup) are written as "&lt;" and "&gt;"
// and arrive in that form. NUL characters, which would end the text for the
// reader, are left out.
std::string EncodeXmlMessage(const TVantrelMessage& msg, bool utf16);

}  // namespace vt

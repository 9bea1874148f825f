#pragma once
// Checks the fuzz targets make on every message a reader produced. A failed
// check aborts, which libFuzzer reports as a crash with the input that caused it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/VtText.h"
#include "core/VantrelMessage.h"

namespace vt::fuzz {

[[noreturn]] inline void Fail(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "fuzz check failed: %s [%.*s]\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

inline void Check(bool ok, const char* what, std::string_view detail = {}) {
    if (!ok) Fail(what, detail);
}

// The message as its packet text carries it: a colour that counts as "no
// colour" by its low 24 bits is not written, so it reads back as the default.
inline TVantrelMessage AsCarried(const TVantrelMessage& m) {
    TVantrelMessage c = m;
    if ((static_cast<uint32_t>(m.CategoryColor()) & 0xFFFFFF) == 0xFFFFFF) c.SetCategoryColor(vmtNoCategoryColor);
    if ((static_cast<uint32_t>(m.CategoryFontColor()) & 0xFFFFFF) == 0) c.SetCategoryFontColor(vmtNoCategoryFontColor);
    return c;
}

// Nothing invalid may reach a file or a wire: every text of a message is
// valid UTF-8, and the packet text written from it reads back to the same
// message.
inline void CheckMessage(const TVantrelMessage& m) {
    for (const std::string* s : {&m.DispatchID(), &m.MsgText(), &m.Details(), &m.ThreadName(), &m.AppName(),
                                 &m.ComputerName(), &m.TypeName(), &m.Category()})
        Check(IsValidUtf8(*s), "message text is not valid UTF-8", *s);
    const std::string packet = m.AsTransportPacket();
    Check(IsValidUtf8(packet), "packet text is not valid UTF-8", packet);
    TVantrelMessage again;
    again.SetAsTransportPacket(packet);
    Check(again == AsCarried(m), "packet text does not read back to the same message", packet);
}

}  // namespace vt::fuzz

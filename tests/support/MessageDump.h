#pragma once
// Every field of a message as one readable text, for comparisons whose
// failure report should say which field differs.

#include <string>

#include "core/VantrelMessage.h"

namespace vt::test {

inline std::string Dump(const TVantrelMessage& m) {
    return "MsgType=" + std::to_string(m.MsgType()) + " MsgContent=" + std::to_string(m.MsgContent()) +
           " DispatchID=[" + m.DispatchID() + "] MsgText=[" + m.MsgText() + "] Details=[" + m.Details() +
           "] TimeStamp=" + std::to_string(m.TimeStamp().Date) + "." + std::to_string(m.TimeStamp().Time) +
           " ProcessID=" + std::to_string(m.ProcessID()) + " ThreadName=[" + m.ThreadName() + "] AppName=[" +
           m.AppName() + "] ComputerName=[" + m.ComputerName() + "] TypeName=[" + m.TypeName() + "] Category=[" +
           m.Category() + "] CategoryColor=" + std::to_string(m.CategoryColor()) +
           " CategoryFontColor=" + std::to_string(m.CategoryFontColor());
}

}  // namespace vt::test

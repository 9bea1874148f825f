#pragma once
// Exhaustive small inputs: every string made of a few pieces of text.

#include <string>
#include <vector>

namespace vt::test {

// Every string of at most `maxPieces` pieces, each piece any of `pieces`:
// the empty string first, then those of one piece, two pieces, and so on.
inline std::vector<std::string> StringsOfPieces(const std::vector<std::string>& pieces, size_t maxPieces) {
    std::vector<std::string> out = {""};
    for (size_t len = 0, from = 0; len < maxPieces; ++len) {
        const size_t to = out.size();
        for (size_t t = from; t < to; ++t)
            for (const std::string& p : pieces) out.push_back(out[t] + p);
        from = to;
    }
    return out;
}

}  // namespace vt::test

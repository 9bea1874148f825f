#include "transporters/VtTransporters.h"

#include "codec/VantrelMessageUtils.h"


#include <unordered_map>
#include <vector>

#include "base/VtErrors.h"
#include "base/VtIntText.h"
#include "base/VtText.h"
#include "core/VtMetrics.h"
#include "core/VtDispatcherGlobal.h"
#include "core/VtLogTexts.h"

namespace vt {

const TVtOptionDef* TVtOptionTable::Find(std::string_view name) const {
    for (const TVtOptionTable* t = this; t != nullptr; t = t->Base)
        for (const TVtOptionDef& d : t->Own)
            if (SameTextCI(d.Name, name)) return &d;
    return nullptr;
}

const TVtOptionTable& TVtTransporter::OptionTable() const {
    static const TVtOptionTable none{};
    const TVtOptionTable* table = TransporterClass().Options;
    return table != nullptr ? *table : none;
}

bool TVtTransporter::SendMessageChecked(TVantrelMessage& msg) {
    PrepareDelivery(msg);
    const TVtTransporterClass& cls = TransporterClass();
    const TVtSendFailure& failure = cls.SendFailure;
    if (failure.Action == TVtSendFailure::TAction::Propagate) {
        // A list: its destinations count their own deliveries.
        DeliverMessage(msg);
        return true;
    }
    // A destination with a lane is counted there, once its delivery is over.
    TVtDestinationCounters* counters = nullptr;
    if (!cls.OwnLane) {
        if (FCounters == nullptr) FCounters = &Metrics().Destination(cls.DestinationName);
        counters = FCounters;
    }
    try {
        if (FFailedBeforeDelivery) throw EVtDispatcherException(*std::exchange(FFailedBeforeDelivery, std::nullopt));
        DeliverMessage(msg);
        if (counters != nullptr) TVtMetrics::Add(counters->Delivered);
        return true;
    } catch (const std::exception& e) {
        if (counters != nullptr) TVtMetrics::Add(counters->Failed);
        if (const std::optional<std::string> text = DeliveryFailed(e)) ReportSendFailure(*text);
        return false;
    }
}

void TVtTransporter::ReportSendFailure(const std::string& text) {
    const TVtSendFailure& failure = TransporterClass().SendFailure;
    if (failure.Action == TVtSendFailure::TAction::Log)
        VtLog(lmError, failure.Text != nullptr ? VtFormat(failure.Text, text) : text);
}

std::string ShownDestination(const TVtTransporter& t) {
    std::string d = t.GetDestinationDetails();
    const std::string options = t.GetOptions();
    if (!options.empty()) {
        d += '[';
        d += options;
        d += ']';
    }
    return MaskSecrets(d);
}

void TVtFailureSpell::Failed(const std::string& line) {
    if (FFailing) return;
    FFailing = true;
    VtLog(lmError, line);
}

void TVtFailureSpell::Succeeded(const std::string& line) {
    if (!FFailing) return;
    FFailing = false;
    VtLog(lmInfo, line);
}

std::vector<bool> TVtTransporter::DeliverBatch(std::span<TVantrelMessage* const> msgs) {
    std::vector<bool> done;
    done.reserve(msgs.size());
    for (TVantrelMessage* m : msgs) done.push_back(SendMessageChecked(*m));
    return done;
}

std::optional<std::string> TVtTransporter::DeliveryFailed(const std::exception& error) { return error.what(); }

void TVtTransporter::SetDestinationDetails(const std::string& text) {
    FDestinationName = text;
    FDestinationDetails = text;
}

void TVtTransporter::Invalidate(const std::string& text) {
    FInvalidDestinationDetails = true;
    VtLog(lmError, text);
}

namespace {

// Splits an options text into items at ";" outside brackets. The first
// character of an item never counts as a bracket, but may end it.
std::vector<std::string_view> SplitOptionItems(std::string_view text) {
    std::vector<std::string_view> items;
    // A ";" is appended to the text, so a text ending in ";" gives a final
    // empty item; the appended one itself never becomes part of an item.
    size_t start = 0;
    const size_t n = text.size() + 1;  // position n is the appended ";"
    while (start < n) {
        int depth = 0;
        size_t i = start;
        for (; i < n; ++i) {
            const char c = i < text.size() ? text[i] : ';';
            if (i > start) {
                if (c == '[') ++depth;
                else if (c == ']') --depth;
            }
            if (c == ';' && depth <= 0) break;
        }
        // An unclosed "[" runs the item to the end of the text.
        const size_t end = i < n ? i : text.size();
        items.push_back(text.substr(start, end - start));
        start = i + 1;
    }
    return items;
}

std::string_view ItemName(std::string_view item) {
    const size_t eq = item.find('=');
    return eq == std::string_view::npos ? std::string_view() : item.substr(0, eq);
}

std::string_view ItemValue(std::string_view item) {
    const size_t eq = item.find('=');
    return eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
}

// The name with every character case-folded as SameTextCI folds it, so that
// two names are SameTextCI exactly when their folded forms are equal.
std::string FoldedName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    size_t i = 0;
    while (i < name.size()) AppendUtf8(out, FoldCase(DecodeUtf8(name, i)));
    return out;
}

// Converts an option's text as its type says; false for a Boolean that is
// neither True nor False.
bool ParseOptionValue(const TVtOptionDef& def, std::string_view text, TVtOptionValue& v) {
    v.Text = text;
    switch (def.Type) {
        case TVtOptionType::Integer:
            v.Int = Int32TextOr(text, 0);
            break;
        case TVtOptionType::Boolean:
            if (SameTextAscii(text, "True")) {
                v.Bool = true;
            } else if (!SameTextAscii(text, "False")) {
                return false;
            }
            break;
        case TVtOptionType::Text:
            break;
    }
    return true;
}

// An item as a rejected-option report shows it: a secret's value is left
// out, since the report also names the destination after it and could not be
// masked as a whole afterwards.
std::string ReportedItem(std::string_view item) {
    const std::string_view name = ItemName(item);
    return std::string(IsSecretOptionName(name) ? name : item);
}

}  // namespace

void TVtTransporter::ApplyOptionDefaults() {
    OptionTable().ForEachVisible([this](const TVtOptionDef& def) {
        TVtOptionValue v;
        if (def.Set != nullptr && ParseOptionValue(def, def.Default, v)) def.Set(*this, v);
    });
}

void TVtTransporter::SetOptions(const std::string& text) {
    if (text == FOptions) return;
    const std::vector<std::string_view> items = SplitOptionItems(text);
    FOptions = text;
    // When an option is given twice, every occurrence takes the first one's
    // value. Names are keyed by their case-folded form so that a long options
    // text from a message costs linear time, not a scan per item.
    std::unordered_map<std::string, std::string_view> firstValues;
    firstValues.reserve(items.size());
    for (const std::string_view item : items) firstValues.try_emplace(FoldedName(ItemName(item)), ItemValue(item));
    const TVtOptionTable& table = OptionTable();
    for (const std::string_view item : items) {
        const std::string_view name = ItemName(item);
        const std::string_view value = firstValues.find(FoldedName(name))->second;
        const TVtOptionDef* def = table.Find(name);
        if (def == nullptr) {
            Invalidate(VtFormat(texts::UnknownOption, ReportedItem(item), GetDestinationDetails()));
            continue;
        }
        TVtOptionValue v;
        if (!ParseOptionValue(*def, value, v)) {
            Invalidate(VtFormat(texts::UnknownOption, ReportedItem(item), GetDestinationDetails()));
            continue;
        }
        def->Set(*this, v);
    }
}

void TVtTransporter::SetOptionsRequiring(const std::string& text, std::string_view keyword, const char* missingText) {
    if (text.empty() || AsciiUpperCase(text).find(keyword) == std::string::npos) {
        Invalidate(VtFormat(missingText, GetDestinationDetails()));
        return;
    }
    TVtTransporter::SetOptions(text);
}

std::string TVtTransporter::EncodeBase64(std::string_view text) { return EncodeBase64Packet(text); }

std::string TVtTransporter::CompressPacket(std::string_view bytes) { return CompressPacketBytes(bytes); }

}  // namespace vt

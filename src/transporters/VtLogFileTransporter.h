#pragma once
// The destination "File": appends each message to a ".vtl" log file as one
// record (codec/VtlRecord.h) of its packet text, plain or compressed. The path may hold folder variables "$(Name)" and must be
// allowed by the host; files can rotate by size into numbered parts and carry
// the date in their name.
//
// By default the file is opened, written and closed for every message, so
// other programs may rename or remove it between messages. With KeepOpen=True
// the file stays open and the records of consecutive messages are collected
// in the process and written together: when 64 KiB have gathered, when the
// file name changes (rotation, date), and whenever the dispatch thread runs
// out of work (QueueEmptied), so nothing waits in the process while the
// dispatcher is idle.

#include <cstdint>
#include <string>
#include <string_view>

#include "codec/VtlRecord.h"
#include "transporters/VtLogFileWriter.h"
#include "transporters/VtTransporters.h"

namespace vt {

class TVtLogFileTransporter : public TVtTransporter {
public:
    TVtLogFileTransporter();
    ~TVtLogFileTransporter() override;

    static const TVtTransporterClass& Class();
    static const TVtOptionTable& Options();
    const TVtTransporterClass& TransporterClass() const override { return Class(); }

    // The options must mention "PATH"; then the base algorithm applies them.
    void SetOptions(const std::string& text) override;
    void QueueEmptied() override;
    void CloseFiles() override;

    // Whether messages of this type are written: 0 to 11 and 16 to 45.
    static bool IsWrittenType(int32_t msgType);

    // Option values.
    const std::string& Path() const { return FPath; }
    int32_t MaxSize() const { return FMaxSize; }
    int32_t MaxParts() const { return FMaxParts; }
    bool LogByDate() const { return FLogByDate; }
    const std::string& LogByDateFormat() const { return FLogByDateFormat; }
    bool KeepOpen() const { return FKeepOpen; }
    const std::string& DataFormat() const { return FDataFormat; }

    // The setter of Path: removes enclosing quotes, expands folder variables
    // and asks the host whether the path is allowed.
    void SetPath(const std::string& value);
    // Replaces every "$(Name)" by the settings' folder variable of that name.
    std::string ExpandFolderVariables(const std::string& path);

    // The file the next message goes to (may rotate parts when size rotation
    // finds the last allowed part full).
    std::string GetLogFileName();
    // The part number for `base` ("<path without extension>[_<date>]").
    int32_t CurrentPartNumber(const std::string& base);

    // The name of the file written last, or being written.
    const std::string& CurrLogFileName() const { return FCurrLogFileName; }

protected:
    // Writes the message unless its type is not written; an error is
    // reported with its own text (the message is lost).
    void DeliverMessage(TVantrelMessage& msg) override;
    std::optional<std::string> DeliveryFailed(const std::exception& error) override;

private:
    static constexpr size_t kBatchBytes = 64 * 1024;

    // Writes one record for the message to the open file (one write call).
    void WriteMessage(const TVantrelMessage& msg);

    // Size rotation: given the last part and its size, the part to write;
    // shifts the parts down when the last allowed one is full.
    int32_t NextPart(const std::string& base, int32_t part, int64_t size);
    std::string PartFileName(const std::string& base, int32_t part) const;
    int64_t MaxSizeBytes() const { return static_cast<int64_t>(FMaxSize) * 1024; }
    // The date for LogByDate, formatted once per second of the clock.
    const std::string& DateText();

    // KeepOpen mode.
    void SendKeepOpen(const TVantrelMessage& msg);
    // Makes sure the right file is open for the next record; false when it
    // could not be opened (the message is lost).
    bool PrepareKeepOpenFile();
    bool OpenKeepOpenFile(const std::string& name);
    void Flush();
    void FlushAndClose();

    TVtLogFileWriter FWriter;
    TVtlRecordWriter FRecords;
    // Option values; their defaults come from the option table.
    std::string FPath;
    int32_t FMaxSize = 0;
    int32_t FMaxParts = 0;
    bool FKeepOpen = false;
    bool FLogByDate = false;
    std::string FLogByDateFormat;
    std::string FDataFormat;
    std::string FCurrLogFileName;

    // FPath without its extension.
    std::string FPathBase;
    // The record of the message being written (default mode).
    std::string FRecord;

    // Date cache: the formatted date and the clock value it stands for.
    std::string FDateText;
    int64_t FDateKey = INT64_MIN;
    bool FDateHasMs = false;

    // KeepOpen: records not yet written, the size of the open file with them,
    // the rotation base and part of the open file, and a scratch name.
    std::string FBatch;
    int64_t FFileSize = 0;
    std::string FOpenBase;
    int32_t FPart = 0;
    std::string FScratch;
};

}  // namespace vt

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
// dispatcher is idle. A kept file that another program moves or removes is
// left for a new file of its name (VtLogFileWriter.h).
//
// Every binding of one path writes through the one writer of that path
// (TVtSharedLogFile), which owns the open file, the gathered records, the
// size and the part number. The writer is found by the path without its
// extension, from which every name of the binding's files derives. Bindings
// of one path may differ in their options: each record is written as the
// binding that sends it says (its rotation, date, compression and KeepOpen),
// into the one shared file state, so records always reach the files in
// message order and sizes are counted whoever wrote.

#include <cstdint>
#include <memory>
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

private:
    // How this binding names its files now (the date read from the clock).
    TVtLogFileNaming Naming();
    // The date for LogByDate, formatted once per second of the clock.
    const std::string& DateText();
    // The writer of this binding's path.
    TVtSharedLogFile& SharedFile();

    std::shared_ptr<TVtSharedLogFile> FShared;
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
    // The record of the message being written (default mode) and the base
    // of its file name.
    std::string FRecord;
    std::string FBase;

    // Date cache: the formatted date and the clock value it stands for.
    std::string FDateText;
    int64_t FDateKey = INT64_MIN;
    bool FDateHasMs = false;
};

}  // namespace vt

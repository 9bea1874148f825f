// The table of transporter classes that a destination string may name.
//
// One explicit table in one file, built on first use: no registrar objects
// whose order of static initialisation is unknown, and no class that a static
// library could drop because nothing names it. A new transporter class adds
// its header and its Class() line here.
//
// Each class's header supplies `static const TVtTransporterClass& Class()`,
// the record its TransporterClass() answers.

#include <vector>

#include "transporters/VtHttpTransporter.h"
#include "transporters/VtKafkaTransporter.h"
#include "transporters/VtLiveViewerTransporter.h"
#include "transporters/VtLogFileTransporter.h"
#include "transporters/VtOtlpTransporter.h"
#include "transporters/VtRemoteTransporters.h"
#include "transporters/VtTransporters.h"

namespace vt {

std::span<const TVtTransporterClass> TransporterClasses() {
    static const std::vector<TVtTransporterClass> classes = {
        TVtLiveViewerTransporter::Class(),
        TVtLogFileTransporter::Class(),
        TVtTcpTransporter::Class(),
        TVtUdpTransporter::Class(),
        TVtHttpTransporter::Class(),
        TVtKafkaTransporter::Class(),
        TVtOtlpTransporter::Class(),
    };
    return classes;
}

const TVtTransporterClass* TransporterClassFromDestinationName(std::string_view name,
                                                               std::span<const TVtTransporterClass> classes) {
    // Names are matched exactly: "viewer" is not "Viewer".
    for (const TVtTransporterClass& c : classes)
        if (c.DestinationName == name) return &c;
    return nullptr;
}

const TVtTransporterClass* TransporterClassFromDestinationName(std::string_view name) {
    return TransporterClassFromDestinationName(name, TransporterClasses());
}

}  // namespace vt

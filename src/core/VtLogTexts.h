#pragma once
// Every text that the dispatcher writes to its log, in one place, so that each
// line is found and changed here. Texts with % are printf-style formats; format
// them with VtFormat.

#include "base/VtFormat.h"

namespace vt {
namespace texts {

// Message record: a packet value that does not fit its property. The value
// is quoted as received (long values cut short); the last %s of the range
// text is the property's range, such as "0..4294967295".
inline constexpr const char* MessageValueNotInteger = "'%s' is not a valid integer value for %s";
inline constexpr const char* MessageValueNotTimeStamp = "'%s' is not a valid time stamp value for %s";
inline constexpr const char* MessageValueOutOfRange = "Value %s is out of range for %s (%s)";

// XML message reader: raised (EVtDecodeError) for a message that cannot be
// decoded; the channel that caught it logs the text. The first %s of the
// time-stamp text is the value as received (long values cut short), the
// second one of the two reasons.
inline constexpr const char* XmlNoTimeStamp = "XML message without TimeStamp element";
inline constexpr const char* XmlInvalidTimeStamp = "Invalid time stamp \"%s\" in XML message: %s";
inline constexpr const char* XmlNoSuchDate = "no such date";
inline constexpr const char* XmlNoSuchTime = "no such time of day";

// Message queue
inline constexpr const char* QueueEmptyFailed = "Message queue could not be emptied (%s)";

// Dispatch-ID registry and dispatch thread
inline constexpr const char* RegisterException = "Exception in RegisterDispatchID;  Exception: ";
inline constexpr const char* LoadingSavedIDs = "Loading Saved Dispatch IDs (%d): %s";
inline constexpr const char* SavedIDNotWritable = "Dispatch ID %s is registered but cannot be saved (%s)";
inline constexpr const char* DispatchThreadException = "Exception occurred in DispatchThread: ";
inline constexpr const char* DispatchMessageException = "Exception occurred in DispatchMessage: ";
inline constexpr const char* FlushException = "Exception occurred while flushing destinations: ";
inline constexpr const char* LoadIDsException = "Saved Dispatch IDs could not be loaded: ";
inline constexpr const char* SaveIDsException = "Saved Dispatch IDs could not be written: ";
inline constexpr const char* TransporterNotLocated = "Transporter object (%s) could not be located (%s)";
// Delivery lanes and the stop. The destination is shown with its secrets
// masked.
inline constexpr const char* DestinationQueueFull = "Destination %s dropped %d messages: its queue is full";
inline constexpr const char* NotDeliveredAtShutdown = "%d messages for %s were not delivered at shutdown";
inline constexpr const char* NotDispatchedAtShutdown = "%d queued messages were not dispatched at shutdown";
inline constexpr const char* QueueProblem = "Message Queue Problem: DispatchNextMessage called but queue is empty";
inline constexpr const char* TransporterNotFound = "Transporter for %s NOT FOUND";
// Formatted with: first 8 characters of the dispatch ID, computer, application,
// process ID, category, destination string (or description of the binding).
inline constexpr const char* RegistrationSucceeded = "Dispatch ID %s registered by %s/%s (PID %d, category %s): %s";
// The ID was bound already; the binding in force (the last field) stays.
inline constexpr const char* RegistrationKept = "Dispatch ID %s kept by %s/%s (PID %d, category %s): %s";
inline constexpr const char* RegistrationFailed =
    "Dispatch ID %s could not be registered by %s/%s (PID %d, category %s): %s";
inline constexpr const char* Unregistration = "Dispatch ID %s unregistered by %s/%s (PID %d, category %s): %s";

// Transporter list: destination strings and their aliases
inline constexpr const char* UnknownDestination = "Invalid Destination: Unknown destination \"%s\"";
inline constexpr const char* NoActiveDestinations = "Invalid Destination: No Active destinations specified";
// %d: the most destinations one string may hold.
inline constexpr const char* TooManyDestinations = "Invalid Destination: more than %d destinations specified";

// What senders outside the trusted addresses may do. The first %s is the
// destination name (or the whole destination, secrets masked), the last one
// the sender's address.
inline constexpr const char* DestinationNotAllowed = "Destination %s may not be registered from %s";
inline constexpr const char* UnknownSender = "an unknown sender";
inline constexpr const char* DestinationPointsHere = "Destination %s points at this dispatcher";
inline constexpr const char* ReloadFromUntrusted =
    "Reload requests from %s ignored: the address is not trusted (further ones are not reported for a while)";
// Raised (EVtDispatcherException) for an index outside a transporter list or
// the dispatch-ID registry.
inline constexpr const char* ErrorRetrievingTransporter = "Error retrieving TVtTransporter";
// What an alias stands for when its section or key is missing; it then shows
// up as an unknown destination of that name.
inline constexpr const char* UnknownAlias = "Unknown Alias";

// The dispatcher program
inline constexpr const char* HostStarted = "Vantrel Dispatcher %s started (PID %d)";
inline constexpr const char* HostStopping = "Vantrel Dispatcher stopping";
inline constexpr const char* HostStopped = "Vantrel Dispatcher stopped";
// The service manager's watchdog: its keep-alive interval in milliseconds;
// then the dispatch thread stuck with messages waiting (milliseconds without
// progress, messages waiting), which stops the keep-alives so that the
// service is restarted, and the thread moving again.
inline constexpr const char* WatchdogOn =
    "Service watchdog on: keep-alive every %d ms while the dispatch thread makes progress";
inline constexpr const char* WatchdogWithheld =
    "Dispatch thread has made no progress for over %d ms with %d messages waiting: service watchdog not fed";
inline constexpr const char* WatchdogResumed = "Dispatch thread makes progress again: service watchdog fed again";
inline constexpr const char* SettingsLoadFailed = "Settings could not be loaded from %s (%s); the defaults are used";
inline constexpr const char* SettingsReloaded = "Settings reloaded from %s";
inline constexpr const char* SettingsReloadFailed = "Settings could not be reloaded from %s (%s); nothing changed";
inline constexpr const char* SettingPortChanged = "%s port changed from %d to %d";
inline constexpr const char* SettingPortFromCommandLine = "%s port stays %d (set on the command line)";
inline constexpr const char* SettingMonitorPorts = "Port monitoring switched %s";
inline constexpr const char* SettingBindAddressChanged = "Bind addresses changed from %s to %s";
inline constexpr const char* SettingBindAddressFromCommandLine = "Bind addresses stay %s (set on the command line)";
// How a Setting line shows an empty list, and one with nothing usable.
inline constexpr const char* BindEveryAddress = "every address";
inline constexpr const char* BindNoUsableAddress = "no usable address";
inline constexpr const char* SettingDisabled = "Dispatcher %s";
inline constexpr const char* SettingRestrictFolders = "Log folder restriction switched %s";
inline constexpr const char* SettingCategory = "Category %s %s";
inline constexpr const char* SettingFolderVariables = "Folder variables changed: %s";
inline constexpr const char* SettingBlockedMessages = "Blocked message types changed: %s";
inline constexpr const char* SettingUIMode = "User interface mode changed from %d to %d";
inline constexpr const char* SettingQueueLimits = "Queue limits changed: %d messages, %d MiB";
// The settings file: which one is in force (its path), and the mistakes
// found in it each time it is loaded (logged as warnings) and by --check.
// A mistake is shown as "PATH line N: text", or "PATH: text" for the file as
// a whole.
inline constexpr const char* SettingsFileInForce = "Settings file: %s";
inline constexpr const char* SettingsFileMissing = "No settings file at %s: defaults in force";
inline constexpr const char* SettingsProblemAtLine = "%s line %d: %s";
inline constexpr const char* SettingsProblemInFile = "%s: %s";
inline constexpr const char* SettingsNoFile = "no settings file: defaults in force";
inline constexpr const char* SettingsUnreadable = "cannot be read: %s";
// Key, section, value as written.
inline constexpr const char* SettingNotANumber = "\"%s\" in [%s] is not a number: \"%s\"";
// Key, section, number, the range in words.
inline constexpr const char* SettingOutOfRange = "\"%s\" in [%s] is %d, not %s";
// [Security]: an item of TrustedAddresses, a name of RemoteDestinations.
inline constexpr const char* SettingNotAnAddress =
    "\"TrustedAddresses\" in [Security]: \"%s\" is no address or CIDR range (left out)";
inline constexpr const char* SettingNotADestination =
    "\"RemoteDestinations\" in [Security]: \"%s\" is no destination name (names are matched exactly)";
inline constexpr const char* SettingBadMonitoringAddress =
    "\"Address\" in [Monitoring]: \"%s\" is not ADDRESS:PORT (an IPv4 address, or an IPv6 address in brackets)";
inline constexpr const char* SettingBadBindAddress = "\"BindAddress\" in [Ports]: \"%s\" is not an IPv4 or IPv6 address";
inline constexpr const char* SettingBlockedCharacters =
    "\"BlockedMessages\" in [Dispatcher] holds characters other than \"0\" and \"1\": \"%s\"";
inline constexpr const char* SettingCategoryValue = "category \"%s\" in [Categories] is \"%s\", not 0 or 1";
// Section, the line as written.
inline constexpr const char* SettingLineWithoutEquals = "[%s] line without \"=\": \"%s\"";
inline constexpr const char* SettingLineWithoutName = "[%s] line without a name before \"=\": \"%s\"";
inline constexpr const char* SettingUnknownSection =
    "unknown section [%s] (neither a settings section nor an alias with \"DestinationDetails\")";
inline constexpr const char* SettingUnknownKey = "unknown key \"%s\" in [%s]";
// Key, section, line of the first one.
inline constexpr const char* SettingKeyAgain = "\"%s\" in [%s] is given again (first on line %d); the first one is used";
// Folder variables: the name, then what is wrong with it.
inline constexpr const char* SettingFolderVariable = "folder variable \"%s\" %s";
inline constexpr const char* FolderVariableLoop = "leads back to itself: %s";
inline constexpr const char* FolderVariableUsesLoop = "cannot be expanded: %s";
inline constexpr const char* FolderVariableUnclosed = "has a \"$(\" without \")\"";
inline constexpr const char* FolderVariableUnclosedIn = "has a \"$(\" without \")\" in \"%s\"";
inline constexpr const char* FolderVariableUnknown = "uses the unknown folder variable \"%s\"";
inline constexpr const char* FolderVariableNoFolder = "names no folder";
inline constexpr const char* FolderVariableMissingFolder = "names a missing folder: %s";
// An alias whose destination string would be refused: its name, then the
// error the registration would log.
inline constexpr const char* SettingAlias = "alias \"%s\": %s";
inline constexpr const char* AliasNoDestination = "no usable destination";
inline constexpr const char* ReceiverPortFailed = "%s Receiver could not be moved to port %d (%s)";
inline constexpr const char* ReceiverAddressesFailed = "%s Receiver could not be moved to %s (%s)";
// A bind address that is no address is left out; with none left the TCP, UDP
// and TLS receivers listen nowhere rather than on every address.
inline constexpr const char* BindAddressBad =
    "Bind address \"%s\" is not an IPv4 or IPv6 address; the TCP, UDP and TLS receivers leave it out";
inline constexpr const char* BindAddressNoneUsable =
    "No usable bind address: the TCP, UDP and TLS receivers do not listen until BindAddress is mended";
inline constexpr const char* LocalChannelListening = "Local channel listening on %s";
inline constexpr const char* LocalChannelFailed = "Local channel could not be opened on %s (%s)";
inline constexpr const char* LocalChannelInUse = "Another dispatcher is listening on %s";
inline constexpr const char* LocalPacketFailed = "Exception in HandleWMCopyData: %s";
// A server that cannot accept connections, out of descriptors or memory:
// its name ("Local channel", "TCP Receiver"), the error text and the time
// between attempts in milliseconds. Logged once when that begins, and once
// when a connection is accepted again.
inline constexpr const char* AcceptPaused = "%s cannot accept connections (%s); trying again every %d ms";
inline constexpr const char* AcceptResumed = "%s accepts connections again";
inline constexpr const char* LocalChannelName = "Local channel";
inline constexpr const char* TcpReceiverName = "TCP Receiver";
inline constexpr const char* LocalPacketTooLarge = "Received invalid packet length (%u) via the local channel. Connection Closed.";

// Destination options (any transporter)
inline constexpr const char* UnknownOption = "Invalid Destination: Unknown option \"%s\" in destination \"%s\"";

// Log file destination. Configuration (the argument is the destination's
// details, "File"):
inline constexpr const char* PathOptionMissing = "Invalid Destination: Path option not specified in destination \"%s\"";
inline constexpr const char* PathNotAllowed = "Invalid Destination: Path not allowed in destination \"%s\"";
inline constexpr const char* InvalidFolderVariable = "Invalid Destination: Invalid Folder variable in destination \"%s\"";
inline constexpr const char* UnknownFolderVariable = "Invalid Destination: Unknown Folder variable in destination \"%s\"";
// Writing (attempt number, error text, file name):
inline constexpr const char* LogFileOpenAttemptFailed = "Attempt %d - Log File Open Error (%s): %s";
inline constexpr const char* LogFileOpenFailed = "Log File Open Error (%s): %s";
// The reason LogFileOpenFailed gives for a pipe (a FIFO) at the file's name.
inline constexpr const char* LogFileIsPipe = "a pipe, not a file";
inline constexpr const char* LogFileCreateFailed = "Log File Create Error (%s): %s";
inline constexpr const char* LogFilePathInvalid = "Log file path is invalid: %s";
inline constexpr const char* LogFileIncompleteWrite =
    "Incomplete message written to log file: %s. Incomplete log file saved. New log file created.";
inline constexpr const char* LogFileBackupFailed = "Could not backup Incomplete log file: %s";
// A write that did not go through whole (a full disk): once per spell of
// failing writes to one file (error text, file name); then, when a write to
// it works again, how many messages were lost meanwhile and the file name.
inline constexpr const char* LogFileWriteFailed = "Log File Write Error (%s): %s";
inline constexpr const char* LogFileWriteResumed = "Log file written again (lost messages: %d): %s";
// A name that lies outside the folders log files are restricted to, or is
// reached through a symbolic link leading out of them (the file name):
inline constexpr const char* LogFileNotAllowed =
    "Log file not written: %s lies outside the permitted folders or is reached through a link leading out of them";
// Viewer destination: the viewer program could not be started or did not
// come up (program path or name, reason). Logged once when a binding's
// deliveries begin to fail so, again only after one of its messages has
// reached a viewer since.
inline constexpr const char* ViewerStartFailed = "Live viewer %s could not be started: %s";
// The reasons:
inline constexpr const char* ViewerNotOnPath = "no such program on PATH";
inline constexpr const char* ViewerEndedEarly = "it ended with status %d before it listened on %s";
inline constexpr const char* ViewerNotListening = "it did not listen on %s within %d ms";
inline constexpr const char* ViewerNoRuntimeFolder = "no runtime folder for its socket (%s)";
// Remote destinations (TCP, UDP, HTTP). Configuration (the argument is the
// destination's details):
inline constexpr const char* HostOptionMissing = "Invalid Destination: Host option not specified in destination \"%s\"";
inline constexpr const char* UrlOptionMissing = "Invalid Destination: URL option not specified in destination \"%s\"";
// An error escaping the registration at the remote side (destination name,
// error text).
inline constexpr const char* RemoteRegisterException = "%s RegisterRemoteDispatchID Exception (%s)";
// Sending (error text); the message is lost.
inline constexpr const char* TcpSendException = "TCP SendMessage Exception (%s)";
inline constexpr const char* UdpSendException = "UDP SendMessage Exception (%s)";
inline constexpr const char* HttpSendException = "HTTP SendMessage Exception (%s)";
// Raised inside a send, so that they end up in the lines above.
inline constexpr const char* RemotePortInvalid = "Invalid port %d (1..65535)";
inline constexpr const char* HttpStatusFailed = "HTTP request failed: %s";

// Kafka destination. Configuration (option name, then the destination's
// details; or the value, the option, the destination's details and the
// values allowed):
inline constexpr const char* KafkaOptionMissing = "Invalid Destination: %s option not specified in destination \"%s\"";
inline constexpr const char* KafkaOptionInvalid =
    "Invalid Destination: \"%s\" is not a value of option %s in destination \"%s\" (one of %s)";
// Delivery (destination string with secrets masked, reason). Each is logged
// once when a spell of failures begins; a message delivered ends the spell.
inline constexpr const char* KafkaTopicMissing = "Kafka topic %s does not exist (brokers %s)";
inline constexpr const char* KafkaDeliveryFailed = "Kafka destination %s: messages not delivered (%s)";
inline constexpr const char* KafkaDeliversAgain = "Kafka destination %s delivers again";
inline constexpr const char* KafkaProducerFailed = "Kafka producer for %s could not be created: %s";
inline constexpr const char* KafkaSendException = "Kafka SendMessage Exception (%s)";

// OTLP destination. Configuration (the argument is the destination's
// details; a header is named by its position, never by its text, which may
// be a secret):
inline constexpr const char* OtlpHeaderInvalid =
    "Invalid Destination: header %d of option Headers in destination \"%s\" is not name:value (a token, then "
    "a value without control characters)";
inline constexpr const char* OtlpOptionInvalid =
    "Invalid Destination: \"%s\" is not a value of option %s in destination \"%s\" (one of %s)";
// Export (destination string with secrets masked, reason). Logged once when
// a spell of failures begins; an export that succeeds ends the spell.
inline constexpr const char* OtlpExportFailed = "OTLP destination %s: logs not exported (%s)";
inline constexpr const char* OtlpExportsAgain = "OTLP destination %s exports again";
inline constexpr const char* OtlpStatusFailed = "the collector answered %s";
inline constexpr const char* OtlpSendException = "OTLP SendMessage Exception (%s)";

// The spool of a forwarding destination. The first %s is always the
// destination string (secrets masked); a file is named without its folder.
// Room made for new messages by dropping the oldest: once per spell of
// dropping, at most one line every 10 s (number dropped since the last line).
inline constexpr const char* SpoolFull = "Destination %s dropped %d messages: its spool is full";
// Opening: a record cut short by a crash (file, bytes dropped).
inline constexpr const char* SpoolTornRecord =
    "Spool of %s: a record cut short at the end of %s was dropped (%lld bytes)";
// A segment with a record that fails its checks (file, problem, name it was
// copied to, then whether its earlier records stay for delivery).
inline constexpr const char* SpoolCorruptSegment = "Spool of %s: %s is corrupt (%s); set aside as %s%s";
inline constexpr const char* SpoolCorruptKept = ", the records before the bad one are kept";
inline constexpr const char* SpoolCorruptLost = ", %lld messages in it are not delivered";
inline constexpr const char* SpoolSetAsideFailed = "Spool of %s: corrupt segment %s could not be set aside (%s)";
inline constexpr const char* SpoolSegmentUnreadable = "Spool of %s: %s cannot be read (%s); it is left as it is";
// The saved read position (the problem): delivery starts at the oldest record
// there is, so some messages may be delivered twice.
inline constexpr const char* SpoolStateUnreadable =
    "Spool of %s: its read position is not usable (%s); delivering from its oldest record";
inline constexpr const char* SpoolStateWriteFailed = "Spool of %s: its read position could not be saved (%s)";
inline constexpr const char* SpoolSyncFailed = "Spool of %s: its data could not be flushed to the disk (%s)";
// A record that passed its checksum but holds no message (file, error text).
inline constexpr const char* SpoolUndecodable = "Spool of %s: a record in %s holds no message and was dropped (%s)";
inline constexpr const char* SpoolDestinationFileFailed = "Spool of %s: its destination file could not be written (%s)";
// Raised as EVtFileError by the spool (folder or destination, reason).
inline constexpr const char* SpoolFolderFailed = "Spool folder %s cannot be used (%s)";
inline constexpr const char* SpoolInUse = "Spool folder %s is in use by another spool";
inline constexpr const char* SpoolWriteFailed = "Spool of %s could not be written (%s)";
// Reasons in the lines above.
inline constexpr const char* SpoolNoHeader = "no segment header";
inline constexpr const char* SpoolHeaderCut = "record header cut short at offset %llu";
inline constexpr const char* SpoolBadLength = "record length %u out of range at offset %llu";
inline constexpr const char* SpoolRecordCut = "record cut short at offset %llu";
inline constexpr const char* SpoolBadChecksum = "checksum mismatch at offset %llu";
inline constexpr const char* SpoolTooLarge = "%lld bytes, more than a segment can hold";
inline constexpr const char* SpoolStateMalformed = "malformed";
inline constexpr const char* SpoolStateNotRecord = "offset %llu of %s is not the start of a record";

// Payload readers: raised as EVtDecodeError; the channel that called the
// reader logs them.
inline constexpr const char* BinaryRecordTooShort = "Binary message record too short: %zu bytes, %llu expected";
inline constexpr const char* BinaryRecordNegativeLength =
    "Binary message record has a negative text length (MsgTextLength %d, DetailsLength %d)";
inline constexpr const char* CompressedPacketCorrupt = "Compressed packet is corrupt (%s)";
inline constexpr const char* CompressedPacketTruncated = "Compressed packet ends before its zlib stream ends";
inline constexpr const char* CompressedPacketTrailingBytes =
    "Compressed packet has %zu bytes after the end of its zlib stream";
inline constexpr const char* CompressedPacketTooLarge = "Compressed packet inflates to more than %zu bytes";
inline constexpr const char* CompressedPacketFailed = "Compressed packet could not be inflated (zlib error %d)";
inline constexpr const char* Base64PacketBadLength = "Invalid Base64 packet: length %zu is not a multiple of 4";
inline constexpr const char* Base64PacketBadCharacter =
    "Invalid Base64 packet: character 0x%02X at offset %zu is not in the Base64 alphabet";
inline constexpr const char* Base64PacketBadPadding = "Invalid Base64 packet: misplaced \"=\" at offset %zu";

// Receivers. "%s Receiver Started/Stopped" take the receiver's caption
// ("Default", "TCP", "UDP"); format codes are shown in upper-case hexadecimal
// as unsigned 32-bit values, peer addresses as text (IPv4-mapped IPv6
// addresses as plain IPv4).
inline constexpr const char* ReceiverStarted = "%s Receiver Started";
inline constexpr const char* ReceiverStopped = "%s Receiver Stopped";
inline constexpr const char* CopyDataUtf8Xml = "Received vmfVer4_UTF8Xml Message via CopyData";
inline constexpr const char* CopyDataUnsupportedFormat = "Received unsupported Vantrel message format ($%X) via CopyData.";
inline constexpr const char* TcpUnsupportedFormat =
    "Received unsupported Vantrel message format ($%X) from %s via TCP. Connection Closed.";
inline constexpr const char* TcpInvalidLength = "Received invalid message length (%d) from %s via TCP. Connection Closed.";
inline constexpr const char* TcpUnicodeXml = "Received vmfVer4_UnicodeXml Message via TCP";
// Followed by the error's own text.
inline constexpr const char* TcpSocketError = "SocketError in TcpServerExecute: ";
inline constexpr const char* TcpException = "Exception in TcpServerExecute: ";
inline constexpr const char* TcpNoSocket = "TCP Receiver could not allocate a socket (%s)";
inline constexpr const char* UdpNoSocket = "UDP Receiver could not allocate a socket (%s)";
inline constexpr const char* TcpSwitchingPort = "TCP Receiver switching from port %d to port %d";
inline constexpr const char* UdpSwitchingPort = "UDP Receiver switching from port %d to port %d";
// Datagrams dropped while the message queue was above its limit: one warning
// when the queue has room again, at most one every 10 s.
inline constexpr const char* UdpDroppedQueueFull = "%d UDP messages dropped: the queue is full";
// Each socket a receiver listens on, and the address it could not bind
// (receiver caption, address with its port, IPv6 in brackets: "[::]:3434").
inline constexpr const char* ReceiverListening = "%s Receiver listening on %s";
inline constexpr const char* ReceiverNotListening = "%s Receiver is not listening on %s";
// New connections closed at once, one warning per episode (receiver
// caption, the limit). An episode ends when a connection is served again.
inline constexpr const char* ReceiverTooManyConnections =
    "%s Receiver closes new connections: %d are open, the most [Ports] MaxConnections allows";
inline constexpr const char* ReceiverNoConnectionThread =
    "%s Receiver closes new connections: no thread can be started to serve them (%s)";
// The monitoring endpoint (address with its port, IPv6 in brackets).
inline constexpr const char* MonitoringListening = "Monitoring endpoint listening on http://%s/ (metrics, health, bindings)";
inline constexpr const char* MonitoringNotListening = "Monitoring endpoint could not listen on %s: %s";
inline constexpr const char* MonitoringBadAddress = "Monitoring address \"%s\" is not ADDRESS:PORT: no monitoring endpoint";
inline constexpr const char* MonitoringStopped = "Monitoring endpoint stopped";
inline constexpr const char* SettingMonitoringChanged = "Monitoring address changed from \"%s\" to \"%s\"";
// Why /health answers 503.
inline constexpr const char* HealthDispatchStalled =
    "the dispatch thread has not finished a pass for %d s while %d messages wait";
inline constexpr const char* HealthNotListening = "the %s receiver should listen but does not";
// TLS (the TLS receiver and the TCP destination with TLS=True).
inline constexpr const char* TlsReceiverName = "TLS Receiver";
inline constexpr const char* TlsNoSocket = "TLS Receiver could not allocate a socket (%s)";
inline constexpr const char* TlsSwitchingPort = "TLS Receiver switching from port %d to port %d";
// A handshake that failed or did not finish in time: the peer's address
// (the destination's "TCP host:port" on the sending side) and OpenSSL's
// reason. Only that connection is closed.
inline constexpr const char* TlsHandshakeFailed = "TLS handshake with %s failed: %s";
inline constexpr const char* TlsHandshakeTimedOut = "not finished within %d s";
// The receiver's certificate and key could not be loaded: it does not listen
// (the reason names the file, never its content).
inline constexpr const char* TlsReceiverNotStarted = "TLS Receiver does not listen: %s";
// Loading certificates and keys (raised as EVtTlsError): the file's role, its
// path, and the reason.
inline constexpr const char* TlsFileMissing = "%s \"%s\" cannot be read: %s";
inline constexpr const char* TlsFileBad = "%s \"%s\" is not usable: %s";
inline constexpr const char* TlsKeyMismatch = "private key \"%s\" does not belong to certificate \"%s\"";
inline constexpr const char* TlsSettingNeeds = "\"%s\" in [TLS] is needed when Port is not 0";
inline constexpr const char* TlsOptionNeedsTls = "Invalid Destination: %s needs TLS=True in destination \"%s\"";
inline constexpr const char* TlsOptionPair =
    "Invalid Destination: Certificate and PrivateKey go together in destination \"%s\"";
inline constexpr const char* TlsOptionFiles = "Invalid Destination: %s in destination \"%s\"";

// Raised (EVtRangeError) for a port that a socket cannot take.
inline constexpr const char* InvalidPort = "Invalid port %d (0..65535)";

}  // namespace texts

}  // namespace vt

#pragma once
// Payload formats: the message format codes and the readers that turn each
// payload into a TVantrelMessage. Every reader takes the payload with its byte
// length, never reads beyond it, and reports a failure by throwing
// EVtDecodeError; none writes a log line.
//
// Each format has a header of its own, which holds its reader and its writer
// side by side; this one brings in all of them:
//   codec/VtPacket.h        the UTF-8 and the compressed packet (zlib)
//   codec/VtBase64.h        the Base64 form of a packet (UDP)
//   codec/VtBinaryRecord.h  the binary message record
//   codec/VtXmlMessage.h    the XML message in UTF-8 and UTF-16LE

#include "base/VtErrors.h"
#include "codec/VtBase64.h"
#include "codec/VtBinaryRecord.h"
#include "codec/VtPacket.h"
#include "codec/VtXmlMessage.h"
#include "core/VantrelMessage.h"
#include "core/VtFormatCodes.h"

// The request decoder: the channel protocol's side of a session (common/wire.h).
//
// Each request is decoded whole before anything is done (a request that ends early or
// has bytes left over is refused without effect); then the session's typed operation
// is called and its results are encoded as the reply. A refused or failed operation
// is shown on the session's message sink and answered with a host error; a failed run
// transaction is answered with the same host error from then on. Connect is checked
// here (magic, protocol and interface version), and the link's state kept by the
// session: before Connect and after the end of the link only Connect and Disconnect
// are taken.
//
// Besides what the operation asks for, the replies of ReadRecord, SeekRecord and
// KeySearch carry the file's position, its count and the record image, and a
// ReadRecord may ask for the records that the next ReadRecords would load, so that the
// program's side can answer those without a request.

#ifndef FAND_HOST_ENGINE_REQUEST_DECODER_H_
#define FAND_HOST_ENGINE_REQUEST_DECODER_H_

#include <cstdint>
#include <span>
#include <vector>

#include "common/wire.h"
#include "host/engine/session.h"

namespace fand::host {

// One request in, its reply out. Never throws on a bad request.
std::vector<std::uint8_t> Serve(Session& session, std::span<const std::uint8_t> request);
// The same into `out` (emptied first), whose storage is kept from call to call.
// `Reply::kStatus` serves a request whose reply nobody reads unless it failed (one the
// program posted): the reply of a success is the status alone, without the results,
// the position or the records; a failure's reply is as always.
enum class Reply { kFull, kStatus };
void Serve(Session& session, std::span<const std::uint8_t> request, wire::Writer& out,
           Reply reply = Reply::kFull);

}  // namespace fand::host

#endif  // FAND_HOST_ENGINE_REQUEST_DECODER_H_

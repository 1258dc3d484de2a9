// The direct channel: the host engine called in the same process. Each request goes
// straight to the request decoder (request_decoder.h), exactly as one from the shared
// region would; nothing is queued, so posted requests are served at once. The program
// runs on the session's thread, so the session writes its appends on a thread of its
// own where the thread setting allows (Session::WriteAppendsOnAThread). The
// operations on every record are offered as typed calls too (common/host_engine.h),
// served by the same Session methods that the decoder calls, with the same checks and
// failures.

#ifndef FAND_HOST_ENGINE_DIRECT_CHANNEL_H_
#define FAND_HOST_ENGINE_DIRECT_CHANNEL_H_

#include <array>

#include "common/channel.h"
#include "common/host_engine.h"
#include "common/wire.h"
#include "host/engine/request_decoder.h"
#include "host/engine/session.h"

namespace fand::host {

// `session` must outlive the channel.
class DirectChannel : public fand::Channel, public fand::HostEngine {
 public:
  explicit DirectChannel(Session& session) : session_(session) {
    session_.WriteAppendsOnAThread(1);
  }

  std::vector<std::uint8_t> Call(std::span<const std::uint8_t> request) override {
    return Serve(session_, request);
  }

  // The reply lives in reply_ until the next request.
  std::span<const std::uint8_t> Exchange(std::span<const std::uint8_t> request) override {
    Serve(session_, request, reply_);
    return reply_.bytes();
  }

  fand::HostEngine* Engine() override { return this; }

  // --- HostEngine ---
  Place ReadRecord(std::uint32_t file) override {
    return session_.Direct(wire::Op::kReadRecord, [&] {
      session_.ReadRecord(file);
      return session_.PlaceOf(file);
    });
  }
  bool AtEnd(std::uint32_t file) override {
    return session_.Direct(wire::Op::kAtEnd, [&] { return session_.AtEnd(file); });
  }
  std::int32_t RecordCount(std::uint32_t file) override {
    return session_.Direct(wire::Op::kRecordCount, [&] { return session_.RecordCount(file); });
  }
  std::int32_t CurrentRecNo(std::uint32_t file) override {
    return session_.Direct(wire::Op::kCurrentRecNo, [&] { return session_.CurrentRecNo(file); });
  }
  WholeText GetString(std::uint32_t file, std::uint32_t field) override {
    return session_.Direct(wire::Op::kGetString,
                           [&] { return WholeText(session_.GetText(file, field)); });
  }
  Real GetReal(std::uint32_t file, std::uint32_t field) override {
    return session_.Direct(wire::Op::kGetReal, [&] { return session_.GetReal(file, field); });
  }
  bool GetBoolean(std::uint32_t file, std::uint32_t field) override {
    return session_.Direct(wire::Op::kGetBoolean, [&] { return session_.GetBoolean(file, field); });
  }
  void SetString(std::uint32_t file, std::uint32_t field, std::string_view text) override {
    // As on the wire, a text longer than 255 bytes is cut there.
    if (text.size() > 255) text = text.substr(0, 255);
    session_.Direct(wire::Op::kSetString, [&] { session_.SetString(file, field, text); });
  }
  void SetReal(std::uint32_t file, std::uint32_t field, Real value) override {
    session_.Direct(wire::Op::kSetReal, [&] { session_.SetReal(file, field, value); });
  }
  void AppendRecord(std::uint32_t file) override {
    session_.Direct(wire::Op::kAppendRecord, [&] { session_.AppendRecord(file); });
  }
  void SetBufferFirstByte(std::uint32_t file, std::uint8_t value) override {
    session_.Direct(wire::Op::kSetBufferFirstByte,
                    [&] { session_.SetBufferFirstByte(file, value); });
  }
  bool KeySearch(std::uint32_t file, std::uint32_t key, std::span<const std::string_view> parts,
                 Place& place) override {
    return session_.Direct(wire::Op::kKeySearch, [&] {
      bool found = session_.KeySearch(file, key, parts);
      place = session_.PlaceOf(file);
      return found;
    });
  }

 private:
  Session& session_;
  wire::Writer reply_;
};

}  // namespace fand::host

#endif  // FAND_HOST_ENGINE_DIRECT_CHANNEL_H_

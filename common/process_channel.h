// The program's end of the process channel: the socket that `fandhost run` leaves
// open in the program, whose descriptor number DMLADDR holds.

#ifndef FAND_COMMON_PROCESS_CHANNEL_H_
#define FAND_COMMON_PROCESS_CHANNEL_H_

#include <memory>

#include "common/channel.h"

namespace fand {

// The channel at descriptor `entry`, or nullptr (with a message on standard error)
// when no host is there: the descriptor is not open or is not a socket.
std::unique_ptr<Channel> OpenProcessChannel(long entry);

}  // namespace fand

#endif  // FAND_COMMON_PROCESS_CHANNEL_H_

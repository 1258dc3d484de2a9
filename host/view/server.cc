#include "host/view/server.h"

namespace fand::host::view {

int Serve(const std::string&, const ServeOptions&,
          const std::function<void(std::string_view)>& show) {
  show("serve: not yet");
  return 1;
}

}  // namespace fand::host::view

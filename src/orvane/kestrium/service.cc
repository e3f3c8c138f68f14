#include "orvane/kestrium/service.h"

namespace orvane {
namespace kestrium {

// Out of line, so each class's virtual table lives in the library.
Closure::~Closure() = default;
Service::~Service() = default;
RpcController::~RpcController() = default;
RpcChannel::~RpcChannel() = default;

}  // namespace kestrium
}  // namespace orvane

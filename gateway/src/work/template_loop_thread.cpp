// The "template" thread's body: the template loop wired to the wake-up
// signal, the coinbaser threads and the hooks start-up hands it.
#include <utility>

#include "work/template_loop.h"

namespace kovan_gateway {

void run_template_loop(kovan::rpc::RpcClient node, std::shared_ptr<const config::Config> config,
                       std::shared_ptr<TemplateSignal> signal, PublishContextPtr publish,
                       std::function<void()> start_listener, std::shared_ptr<LastNodeError> last_error) {
  TemplateLoopHooks hooks;
  hooks.wait = [signal = std::move(signal)](std::chrono::nanoseconds timeout) {
    return signal->wait_for_wake(timeout);
  };
  hooks.start_listener = std::move(start_listener);
  hooks.start_coinbaser = spawn_coinbaser_thread;
  TemplateLoop loop(std::move(node), std::move(config), std::move(last_error), std::move(publish), std::move(hooks));
  loop.run();
}

}  // namespace kovan_gateway

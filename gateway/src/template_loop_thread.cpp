// The "template" thread's body: the template loop wired to the real Stratum
// server, pool link, wake-up signal and listener. Kept in its own file so
// the loop itself links without the Stratum server and the pool link.
#include <utility>

#include "publish_links.h"
#include "stratum/listener.h"
#include "template_loop.h"
#include "util/thread.h"

namespace kovan_gateway {

void run_template_loop(kovan::rpc::RpcClient node, std::shared_ptr<const config::Config> config,
                       std::shared_ptr<TemplateSignal> signal, std::shared_ptr<orvel::OrvelShared> pool,
                       std::shared_ptr<stratum::StratumServer> server, std::shared_ptr<LastNodeError> last_error) {
  PublishContextPtr publish = make_publish_context(server, std::move(pool), config);
  TemplateLoopHooks hooks;
  hooks.wait = [signal = std::move(signal)](std::chrono::nanoseconds timeout) {
    return signal->wait_for_wake(timeout);
  };
  hooks.start_listener = [server = std::move(server)] {
    kovan::spawn_named("stratum-listener", [server] { stratum::run_stratum_listener(server); });
  };
  hooks.start_coinbaser = spawn_coinbaser_thread;
  TemplateLoop loop(std::move(node), std::move(config), std::move(last_error), std::move(publish), std::move(hooks));
  loop.run();
}

}  // namespace kovan_gateway

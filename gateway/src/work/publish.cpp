#include "work/publish.h"

#include <utility>

#include "util/log.h"
#include "util/thread.h"

namespace kovan_gateway {

namespace {

constexpr const char* kTarget = "kovan_gateway::publish";

// Anti-block-withholding is in force for a version-3 pool configuration that
// has not switched it off.
bool abw_in_force(const std::optional<orvel::PoolParams>& params) {
  return params.has_value() && params->v3 && !params->abw_disabled;
}

}  // namespace

PublishContext::PublishContext(std::shared_ptr<JobOutlet> server, std::shared_ptr<PoolLink> pool,
                               std::shared_ptr<const config::Config> config, const kovan::Clock& clock)
    : server_(std::move(server)), pool_(std::move(pool)), clock_(clock), builder_(JobBuilderState(std::move(config))) {}

std::shared_ptr<PublishContext> PublishContext::create(std::shared_ptr<JobOutlet> server,
                                                       std::shared_ptr<PoolLink> pool,
                                                       std::shared_ptr<const config::Config> config,
                                                       const kovan::Clock& clock) {
  return std::make_shared<PublishContext>(std::move(server), std::move(pool), std::move(config), clock);
}

void publish_job(PublishContext& ctx, const TemplatePtr& tmpl, bool new_block, bool clean,
                 std::optional<orvel::PoolParams> pool, std::optional<orvel::CoinbaserSplit> split,
                 std::string_view reason) {
  // The pool configuration in force decides about anti-withholding; its
  // lock is released before any publisher lock is taken.
  // Only pooled work carries an assignment: a job with one is never
  // submitted to the node, and unpooled shares never reach the pool, so an
  // unpooled job with an assignment would lose every block found on it.
  std::optional<orvel::AbwActiveSlot> assignment;
  if (pool.has_value() && abw_in_force(ctx.pool().pool_params())) {
    assignment = ctx.pool().current_abw_assignment();
    if (!assignment.has_value()) {
      KLOG_DEBUG(kTarget, "waiting for the pool's anti-withholding assignment before building {} work", reason);
      return;
    }
  }

  kovan::Result<JobPtr, JobError> built = [&] {
    auto builder = kovan::lock_or_recover(ctx.builder_);
    return build_job(*builder, tmpl, new_block, pool, split, assignment, ctx.clock());
  }();
  split.reset();  // the job keeps what it needs of it

  auto last_error = kovan::lock_or_recover(ctx.last_build_error_);
  if (!built.ok()) {
    // Miners keep hashing the old job while this lasts, so every new tip
    // says so again; repeats on one tip go to debug.
    const kovan::SteadyTime now = ctx.clock().steady();
    const std::optional<PublishContext::BuildFailure>& last = *last_error;
    const bool repeat = last.has_value() && last->error == built.error() && last->prev_hash == tmpl->prev_hash &&
                        now - last->logged < kBuildFailureRepeat;
    if (repeat) {
      KLOG_DEBUG(kTarget, "could not build the {} job: {}", reason, built.error().display());
    } else {
      KLOG_ERROR(kTarget, "could not build the {} job: {}", reason, built.error().display());
      *last_error = PublishContext::BuildFailure{std::move(built).error(), tmpl->prev_hash, now};
    }
    return;
  }
  last_error->reset();
  JobPtr job = std::move(built).value();
  ctx.server().broadcast_job(job, clean);
  if (!clean) {
    KLOG_INFO(kTarget, "Stratum job {} ready ({}): height {}, {} coinbaser outputs, {}pooled (sent to {} subscribers)",
              job->job_id, reason, job->tmpl().height, job->split_outputs.size(), job->pooled ? "" : "not ",
              ctx.server().subscribed_clients());
  }
}

void run_coinbaser(CoinbaserTask task) {
  PublishContext& ctx = *task.context;
  const BlockTemplate& tmpl = *task.tmpl;

  std::optional<orvel::CoinbaserSplit> split;
  for (int attempt = 1; attempt <= kCoinbaserAttempts; ++attempt) {
    // A newer template's coinbaser may have started while this one waited or
    // logged: asking again now would supersede its pending request.
    if (attempt > 1 && ctx.generation() != task.generation) break;
    split = ctx.pool().request_coinbaser_split(tmpl.coinbasevalue, tmpl.prev_hash);
    if (split.has_value() || ctx.generation() != task.generation || !ctx.pool().pool_params().has_value()) break;
    if (attempt < kCoinbaserAttempts) {
      KLOG_WARN(kTarget,
                "no split from the pool for height {} (attempt {}/{}); asking again -- miners keep their current job "
                "meanwhile",
                tmpl.height, attempt, kCoinbaserAttempts);
    }
  }

  if (ctx.generation() != task.generation) {
    KLOG_INFO(kTarget, "coinbaser response for a superseded template; not used");
    return;
  }

  // Whether this template moves to another previous block than the job
  // miners have now; a job for a new tip marks the older ring jobs stale.
  auto new_tip = [&] {
    JobPtr current = ctx.server().current_job();
    return current == nullptr || current->tmpl().prev_hash != tmpl.prev_hash;
  };

  std::optional<orvel::PoolParams> params = ctx.pool().pool_params();
  if (!params.has_value()) {
    // The session ended while we waited: serve this template unpooled. On a
    // new tip it must still retire the older jobs, or their shares would be
    // accepted and their blocks submitted as orphans.
    publish_job(ctx, task.tmpl, new_tip(), false, std::nullopt, std::nullopt, kReasonFull);
    return;
  }
  if (!split.has_value()) {
    KLOG_WARN(kTarget,
              "no split from the pool for {} height {}: serving NO new pooled job (one without the split would pay "
              "the whole block to the pool); miners keep their current job until a split or the next template",
              task.priority ? "new-block" : "refreshed", tmpl.height);
    return;
  }

  const bool new_block = new_tip();
  // A pooled publication never sets the clean flag, also for a new tip.
  publish_job(ctx, task.tmpl, new_block, false, std::move(params), std::move(split),
              new_block ? kReasonFullNewTip : kReasonFull);
}

std::optional<std::string> spawn_coinbaser_thread(CoinbaserTask task) {
  return kovan::try_spawn_named("coinbaser", [task = std::move(task)]() mutable { run_coinbaser(std::move(task)); });
}

}  // namespace kovan_gateway

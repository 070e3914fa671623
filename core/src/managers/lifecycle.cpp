#include "managers/lifecycle.h"

#include "lifecycle/decay.h"
#include "lifecycle/consolidation.h"
#include "lifecycle/perfuming.h"
#include "lifecycle/transformation.h"

namespace kovra {

namespace {

Result<ConsolidationReport> consolidation_stage(Connection& conn, ConsolidationProvider& provider) {
  return transact(conn, [&](Connection& c) { return consolidate_batch(c, provider, kConsolidationBatchSize); });
}

Result<PerfumingReport> perfuming_stage(Connection& conn, ConsolidationProvider& provider,
                                        const Interaction& interaction) {
  return transact(conn, [&](Connection& c) { return kovra::perfume(c, interaction, provider); });
}

Result<ForgettingReport> forgetting_stage(Connection& conn) {
  return transact(conn, [](Connection& c) { return forget_weak_nodes(c); });
}

}  // namespace

Result<ConsolidationReport> Lifecycle::consolidate(ConsolidationProvider& provider) {
  KOVRA_ASSIGN(const ConsolidationReport report, consolidation_stage(conn_, provider));
  if (hooks_ != nullptr) hooks_->on_consolidated(report);
  return report;
}

Result<PerfumingReport> Lifecycle::perfume(ConsolidationProvider& provider, const Interaction& interaction) {
  return perfuming_stage(conn_, provider, interaction);
}

Result<ForgettingReport> Lifecycle::forget() {
  KOVRA_ASSIGN(const ForgettingReport report, forgetting_stage(conn_));
  if (hooks_ != nullptr) hooks_->on_forgotten(report);
  return report;
}

Result<TransformationReport> Lifecycle::transform() {
  return transact(conn_, [](Connection& c) { return kovra::transform(c); });
}

Result<DreamReport> Lifecycle::dream(ConsolidationProvider& provider, const std::optional<Interaction>& interaction) {
  DreamReport report;

  KOVRA_ASSIGN(report.consolidation, consolidation_stage(conn_, provider));
  if (hooks_ != nullptr) hooks_->on_consolidated(report.consolidation);

  if (interaction) {
    KOVRA_ASSIGN(report.perfuming, perfuming_stage(conn_, provider, *interaction));
  }

  KOVRA_ASSIGN(report.transformation, transform());

  KOVRA_ASSIGN(report.forgetting, forgetting_stage(conn_));
  if (hooks_ != nullptr) hooks_->on_forgotten(report.forgetting);

  return report;
}

}  // namespace kovra

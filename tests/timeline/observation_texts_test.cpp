/*
 * Checks that the JSON text built by ObservationTexts for owner lists and events equals what
 * json::write gives for the same value converted whole by models::to_json. Each test feeds one
 * instance several calls in a row, so a result may draw on texts kept from earlier calls, and a
 * stale or misplaced one shows up as a difference. The last test follows kept() to see which texts
 * outlive a scan.
 */
#include "timeline/observation_texts.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "support/timeline_fixtures.hpp"
#include "timeline/models_json.hpp"
#include "timeline/reconciler.hpp"

namespace kelvane::timeline {
namespace {

using models::EventType;
using models::Observation;

const auto kFirst = testing::owner({.port = 3000, .pid = 10});
const auto kSecond = testing::owner({.port = 4000, .pid = 20});

Observation attributed(Observation owner) {  // same endpoint and process, a value changed since
  owner.process.serviceName = "Vite";
  return owner;
}

Observation with_secret_parent(Observation owner) {
  owner.ancestors.push_back({{5, 1}, "npm", {"npm", "run", "dev", "--password", "pw-12345678"}, "/app", 1});
  return owner;
}

TEST(ObservationTexts, OwnerListsReadAsIfWrittenWholeWhateverCameBefore) {
  const auto twin = testing::owner({.port = 3000, .pid = 11});  // another owner of the first one's endpoint
  // The order matters because one instance reads the whole sequence: a repeat, a swap, a changed
  // value under a known endpoint and pid, a second pid on port 3000, a new ancestor on a known
  // owner, and an empty scan before kFirst returns.
  const std::vector<std::vector<Observation>> scans = {
      {kFirst, kSecond},
      {kFirst, kSecond},
      {kSecond, kFirst},
      {attributed(kFirst), kSecond},
      {kFirst, twin, kSecond},
      {twin, kFirst},
      {with_secret_parent(kSecond)},
      {with_secret_parent(kSecond)},
      {},
      {kFirst},
  };
  ObservationTexts texts;
  for (std::size_t index = 0; index < scans.size(); ++index) {
    EXPECT_EQ(texts.owners(scans[index]), json::write(models::to_json(scans[index]))) << "scan " << index;
  }
}

TEST(ObservationTexts, EventPayloadsReadAsIfWrittenWhole) {
  ObservationTexts texts;
  // The scan runs first so that both owners are already known when the events are written. The
  // first event then carries kFirst with another service name, which must not come out as the
  // earlier text.
  texts.owners({kFirst, with_secret_parent(kSecond)});
  auto restarted = reconciler::event(kSecond, with_secret_parent(kSecond), EventType::ProcessRestarted, 99, "s",
                                     false, std::string("release"));
  restarted.sequence = 7;
  const std::vector<models::Event> events = {
      reconciler::event(attributed(kFirst), std::nullopt, EventType::Observed, 10, "s", true, std::nullopt),
      reconciler::event(std::nullopt, kFirst, EventType::PortReleased, 11, "s", false, std::nullopt),
      restarted,
      reconciler::event(kFirst, kFirst, EventType::OwnerChanged, 12, "s\"quoted\n", false, std::nullopt),
  };
  for (const auto& event : events) {
    EXPECT_EQ(texts.event(event), json::write(models::to_json(event))) << json::write(models::to_json(event));
  }
  EXPECT_EQ(texts.owners({kFirst}), json::write(models::to_json(std::vector{kFirst})));
}

// The texts of owners that went (used by their release events) are not kept past the scan: only
// those of the owners that remain can be used again.
TEST(ObservationTexts, OnlyTheRemainingOwnersTextsAreKept) {
  ObservationTexts texts;
  const auto third = testing::owner({.port = 5000, .pid = 30});
  const std::vector<Observation> owners = {kFirst, kSecond, third, kFirst};
  EXPECT_EQ(texts.owners(owners), json::write(models::to_json(owners)));
  // Four entries give three kept texts, since kFirst is listed twice.
  EXPECT_EQ(texts.kept(), 3u);
  for (const auto& gone : {kSecond, third})
    texts.event(reconciler::event(std::nullopt, gone, EventType::PortReleased, 11, "s", false, std::nullopt));
  EXPECT_EQ(texts.owners({kFirst}), json::write(models::to_json(std::vector{kFirst})));
  EXPECT_EQ(texts.kept(), 1u);
  EXPECT_EQ(texts.owners({}), "[]");
  EXPECT_EQ(texts.kept(), 0u);
}

}  // namespace
}  // namespace kelvane::timeline

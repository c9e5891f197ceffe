/*
 * Judges what one source shows for a draw against what the others last showed, and reports
 * differences between results. A judgement finds or makes the draw's entry, updates the calling
 * source's sighting and only then compares, all under one lock. It prints and stores nothing: the
 * caller acts on the returned copy. Reporting does not touch the board and relies on the metrics
 * to drop repeats.
 */
#include "collect/agreement.h"

#include <algorithm>

#include "base/console.h"
#include "base/text.h"

namespace collector {

void reportDisagreement(Metrics& metrics, const Disagreement& seen) {
  // A draw stays pending until its notice is taken, and every polling
  // period may find the same difference again: it is said once.
  if (!metrics.resultsDiffered(seen)) return;
  if (seen.held.empty()) {
    println(tag::kResultsDiffer, seen.game, seen.issue, "stored", quoteText(seen.heldText) + ",", seen.other, "shows",
            quoteText(seen.otherText) + ";", "the stored row is left as it is");
  } else {
    println(tag::kResultsDiffer, seen.game, seen.issue, seen.held, "shows", quoteText(seen.heldText) + ",", seen.other,
            "shows", quoteText(seen.otherText) + ";", "nothing stored");
  }
}

Agreement::Draw& Agreement::drawOf(int64_t issue) {
  const auto known =
      std::find_if(draws_.begin(), draws_.end(), [issue](const Draw& draw) { return draw.issue == issue; });
  if (known != draws_.end()) return *known;
  // The draw first seen longest ago goes, however recently it was judged; its sightings and
  // reported flag go with it.
  if (draws_.size() == kDrawsKept) draws_.pop_front();
  draws_.push_back(Draw{issue, {}, false});
  return draws_.back();
}

Agreement::Judgement Agreement::judge(int64_t issue, std::string_view label, std::string_view text,
                                      const DrawnNumbers& numbers, std::chrono::steady_clock::time_point now) {
  MutexLock lock(mu_);
  Draw& draw = drawOf(issue);
  auto own = std::find_if(draw.sightings.begin(), draw.sightings.end(),
                          [label](const Sighting& sighting) { return sighting.label == label; });
  if (own == draw.sightings.end()) {
    own = draw.sightings.insert(draw.sightings.end(), Sighting{std::string(label), std::string(text), numbers, now});
  } else {
    // Compared before the overwrite below; a text that differs only in separators does not restart
    // the wait.
    if (own->numbers != numbers) own->since = now;
    own->text = text;
    own->numbers = numbers;
  }
  const std::chrono::steady_clock::time_point steadySince = own->since;
  Judgement judgement;
  bool confirmed = false;
  // A match does not end the loop, because a differing source further on outranks it: numbers A
  // against A, then B, give kDiffer.
  for (const Sighting& other : draw.sightings) {
    if (other.label == label) continue;
    if (other.numbers == numbers) {
      confirmed = true;
      continue;
    }
    judgement.verdict = Verdict::kDiffer;
    judgement.otherLabel = other.label;
    judgement.otherText = other.text;
    judgement.firstDisagreement = !draw.disagreementReported;
    draw.disagreementReported = true;
    return judgement;
  }
  if (confirmed) {
    judgement.verdict = Verdict::kStore;
  } else {
    // With a 60 s wait and numbers steady since 0 s, 59 s gives kWait and 60 s kStoreAlone.
    judgement.verdict = now - steadySince >= wait_ ? Verdict::kStoreAlone : Verdict::kWait;
  }
  return judgement;
}

}  // namespace collector

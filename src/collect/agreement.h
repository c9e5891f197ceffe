// Game 1's sources held against each other: the line for results that
// differ, and, with COLLECTOR_GAME1_AGREE=1, the agreement that stores a
// game-1 draw only once both sources show the same numbers.
//
// Thread safety: judge may be called from any number of source runs at
// once; one mutex guards the board, and a sighting is recorded and judged
// under it, so two runs of one draw always see each other's numbers.
// REQUIRES: only results reach it: a text that is not one in its source's
// form was refused before (result_shape.h).
//
// Game 1 has two sources, and the first that stores a draw wins. A row is
// never corrected once stored (the companion settles bets on it), so when
// the sources differ someone must hear of it: reportDisagreement prints
// the line and counts it, for the ingest (a source that finds the row
// stored with other numbers) and for the agreement below.
//
// Agreement keeps, per draw, the text and the numbers each source last
// showed and judges every new sighting by its numbers (each source writes
// its own separators, so the texts of one result differ):
//
//   another source shows the same numbers  -> store
//   another source shows other numbers     -> nothing stored; the line once per draw
//   no other source shows the draw         -> wait; once this source has shown the same
//                                             numbers for the whole wait, store them
//
// A source that showed other numbers keeps counting as differing until it
// shows the same ones, and a source alone whose numbers change waits anew:
// a wrong result shown for a while is never stored by waiting it out.
// The board holds the last kDrawsKept draws; a stored draw is not asked
// for again, so older ones are of no use.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "observe/metrics.h"
#include "sources/result_shape.h"

namespace collector {

// The game whose sources are held against each other.
inline constexpr int64_t kAgreementGame = 1;

// Prints the "results differ:" line of `seen` and counts it: the stored
// row's text against a source's (seen.held empty), or two sources' texts
// when nothing was stored. A disagreement the registry still keeps (the
// same draw, sources and texts) is not printed or counted again.
void reportDisagreement(Metrics& metrics, const Disagreement& seen);

class Agreement {
 public:
  // What to do with a sighting.
  enum class Verdict {
    kStore,       // another source shows the same numbers
    kStoreAlone,  // no other source showed the draw for the whole wait
    kWait,        // no other source shows the draw yet
    kDiffer,      // another source shows other numbers: store nothing
  };

  struct Judgement {
    Verdict verdict = Verdict::kWait;
    // kDiffer: the source that differs and what it showed, and whether
    // this is the draw's first disagreement (the line is printed once per
    // draw).
    std::string otherLabel;
    std::string otherText;
    bool firstDisagreement = false;
  };

  // The draws the board remembers.
  static constexpr size_t kDrawsKept = 64;

  // `wait`: how long a draw that only one source shows is held back.
  explicit Agreement(std::chrono::steady_clock::duration wait) : wait_(wait) {}
  Agreement(const Agreement&) = delete;
  Agreement& operator=(const Agreement&) = delete;

  // Records that the source `label` shows `text`, whose numbers are
  // `numbers`, for the draw `issue` at `now`, and judges it against the
  // other sources of the draw.
  Judgement judge(int64_t issue, std::string_view label, std::string_view text, const DrawnNumbers& numbers,
                  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  std::chrono::steady_clock::duration wait() const { return wait_; }

 private:
  struct Sighting {
    std::string label;
    std::string text;  // as the source wrote it, for the line
    DrawnNumbers numbers;
    std::chrono::steady_clock::time_point since;  // first shown with these numbers
  };
  struct Draw {
    int64_t issue = 0;
    std::vector<Sighting> sightings;
    bool disagreementReported = false;
  };

  Draw& drawOf(int64_t issue) REQUIRES(mu_);

  const std::chrono::steady_clock::duration wait_;
  Mutex mu_;
  std::deque<Draw> draws_ GUARDED_BY(mu_);  // oldest first
};

}  // namespace collector

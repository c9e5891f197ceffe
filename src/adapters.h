// The five source adapters. Each fetches its source page once, finds the
// draw, checks it against the period text byte for byte, builds a draw
// record and hands it to dataIn with its source label and lock text.
// Each is a whole task body: it prints only its own lines and never throws.
//
// Every adapter is split in two: the entry (the task body, which fetches
// and hands over) and a pure parse function from the page body and the
// period text to what the run does next (see Parsed in frame.h). The parse
// functions and URL builders are declared here so that they can be checked
// on their own.
//
// Thread safety: everything here may run in any number of tasks at once;
// the compiled patterns are shared read-only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "frame.h"
#include "runtime.h"

namespace collector {

void cqssc_official(const Runtime& rt, int64_t gameType, const Period& period);
void cqssc_portal(const Runtime& rt, int64_t gameType, const Period& period);
void tjssc_stats(const Runtime& rt, int64_t gameType, const Period& period);
void xzssc_official(const Runtime& rt, int64_t gameType, const Period& period);
void pk10_official(const Runtime& rt, int64_t gameType, const Period& period);

// The table the shipped daemon dispatches through.
AdapterTable realAdapters();

// ---- Chongqing (cqssc.cpp) ----

// One entry of the portal's award list. Only Period and WinningNumber are
// used; the rest are decoded (and so must be texts) but never read.
struct aPortal {
  std::string DaXiaoBi, FirstXt, GeWei, Hezhi, HouSan, JiOuBi, Period, SecondXt, ShiWei, WinningNumber, XingTai;
};

// The portal's award reply.
struct sJsonPortal {
  std::vector<aPortal> AwardNumberInfoList;
  std::string Status;
};

// Decodes the portal's reply. Keys are matched to fields regardless of
// letter case (an exact spelling first), unknown keys are skipped, null or
// missing values leave a field empty; a value of another kind, or a body
// that is not JSON, fails the whole reply with the decoder's message.
Result<sJsonPortal> decodePortalReply(std::string_view body);

std::string cqsscOfficialUrl(std::string_view host);
std::string cqsscPortalUrl(std::string_view host, int64_t cacheNanos, std::string_view period);

Parsed parseCqsscOfficial(std::string_view body, std::string_view period);
Parsed parseCqsscPortal(std::string_view body, std::string_view period);

// ---- Tianjin (tjssc.cpp) ----

std::string tjsscStatsUrl(std::string_view host);
Parsed parseTjsscStats(std::string_view body, std::string_view period);

// ---- Xinjiang (xzssc.cpp) ----

// The period as the Xinjiang site writes it: a nine-character period whose
// seventh character is "0" loses that character (170807042 -> 17080742);
// any other period is unchanged.
std::string xzsscSiteForm(std::string_view period);
std::string xzsscOfficialUrl(std::string_view host, std::string_view period);
Parsed parseXzsscOfficial(std::string_view body, std::string_view period);

// ---- Beijing PK10 (pk10.cpp) ----

std::string pk10OfficialUrl(std::string_view host);
Parsed parsePk10Official(std::string_view body, std::string_view period);

}  // namespace collector

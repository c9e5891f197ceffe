#include "clients/url_query.h"

#include <gtest/gtest.h>

namespace collector {
namespace {

TEST(RewriteUrl, SortsAndFormEncodesTheQuery) {
  const struct {
    const char* url;
    const char* sent;
  } cases[] = {
      {"http://h/p?op=jb3&num=30", "http://h/p?num=30&op=jb3"},
      {"http://h/p?iType=3&time=Mon%20Aug%2007%202017%2001:49:30%20GMT+0800%20(HKT)",
       "http://h/p?iType=3&time=Mon+Aug+07+2017+01%3A49%3A30+GMT+0800+%28HKT%29"},
      {"http://h/p?a=x%20y&b=x+y", "http://h/p?a=x+y&b=x+y"},  // "%20" and "+" both a space
      {"http://h/p?b=2;a=1", "http://h/p?a=1&b=2"},            // ";" separates too
      {"http://h/p?k=2&a=0&k=1", "http://h/p?a=0&k=2&k=1"},    // equal keys keep their order
      {"http://h/p?b=1&B=2&a=3", "http://h/p?B=2&a=3&b=1"},    // byte order
      {"http://h/p?a=%zz&b=1&c%=2&d=%4", "http://h/p?b=1"},    // undecodable pairs dropped
      {"http://h/p?a=%g", "http://h/p"},                       // nothing left: no "?"
      {"http://h/p?flag&a=1", "http://h/p?a=1&flag="},         // no "=": empty value
      {"http://h/p?&&a=1&;", "http://h/p?a=1"},                // empty pairs skipped
      {"http://h/p?b=1&=v", "http://h/p?=v&b=1"},              // empty key kept
      {"http://h/p?a=b=c", "http://h/p?a=b%3Dc"},
      {"http://h/p?q=%E4%B8%AD-_.~*'%2b", "http://h/p?q=%E4%B8%AD-_.~%2A%27%2B"},
      {"http://h/p?b=1&a=2#top", "http://h/p?a=2&b=1#top"},
      {"http://h/p#x?b=1&a=2", "http://h/p#x?b=1&a=2"},  // "?" inside the fragment
      {"http://h/p?", "http://h/p"},
      {"http://127.0.0.1:8080/apiMyself/1", "http://127.0.0.1:8080/apiMyself/1"},
      {"http://h/a%2Fb/../c?x=1", "http://h/a%2Fb/../c?x=1"},  // path unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(rewriteUrl(c.url), c.sent) << c.url;
}

}  // namespace
}  // namespace collector

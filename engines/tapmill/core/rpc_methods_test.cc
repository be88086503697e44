#include "engines/tapmill/core/rpc_methods.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "engines/tapmill/core/errors.h"
#include "engines/tapmill/vision/search.h"

namespace tapmill::core {
namespace {

TEST(RPCError, CodesInTheirFixedOrder) {
  struct Case {
    common::Error err;
    std::string code;
  };
  const Case cases[] = {
      {common::Errorf("x {} {}", ErrNotFound, ErrBusy), "BUSY"},
      {common::Errorf("macro {}: {}", "m", ErrNotFound), "NOT_FOUND"},
      {common::Errorf("load: {}", common::Error::Path("open", "/p", ENOENT)), "NOT_FOUND"},
      {common::Error::Join({ErrInUse, common::Error::New("other")}), "IN_USE"},
      {common::Errorf("reading the screen: {}", input::ErrUnsupported), "UNSUPPORTED"},
      {vision::ErrNoRegion, "BAD_PARAMS"},
      {ErrLimitRequired, "LIMIT_REQUIRED"},
      {ErrNoInput, "NO_INPUT"},
      {ErrReadOnly, "FAILED"},
      {common::Error::New("invalid parameters: looks like a decode error"), "FAILED"},
  };
  for (const Case& c : cases) {
    common::Error e = RPCError(c.err);
    const rpc::Error* r = rpc::AsError(e);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->code, c.code) << c.err.Message();
    EXPECT_EQ(r->message, c.err.Message());
    EXPECT_EQ(r->hint, "");
  }
  EXPECT_TRUE(RPCError(common::Error()).ok());
  // A record already in the chain is passed on unchanged.
  common::Error own = common::Errorf("ctx: {}", rpc::Errorf("BAD_PARAMS", "no path"));
  EXPECT_EQ(RPCError(own), own);
}

}  // namespace
}  // namespace tapmill::core

// The server's core and the client library linked into one program, every object file of
// both pulled in: a symbol defined in both deliverables fails this link. The program then
// serves itself: an in-process slot pool on a SQLite alias answers the client's datasets.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "client/connection/telvo_nector.h"
#include "client/dataset/telvo_query.h"
#include "server/engine/core/slot_pool.h"
#include "tests/support/temp_dir.h"

namespace telvo {
namespace {

class SilentHost : public server::TSlotPoolHost {
 public:
  void ShowMessage(const std::string& text) override { messages += text + "\n"; }
  bool AskPort(int& port) override {
    port = 0;
    return true;
  }
  std::string messages;
};

class BothDeliverablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_.Path() / "demo.db");  // an empty file is an empty SQLite database
    std::ofstream(dir_.Path() / "Aliases.ini") << "[DEMO]\nDriver=SQLITE\nPath=demo.db\n";
    std::ofstream(dir_.Path() / "Property.ini")
        << "Active=True, Database=DEMO, UserID=u, Password=p, #ofDatabase=2\nPort=0\n";
    pool_ = std::make_unique<server::TSlotPool>(dir_.Path(), host_);
    pool_->SetPortOverride(0);
    pool_->ConnectAllSlots();
    ASSERT_GT(pool_->BoundPort(), 0) << host_.messages;
    db_.SetAddress("127.0.0.1");
    db_.SetPort(pool_->BoundPort());
    db_.SetDatabase("DEMO");
    db_.SetDBUserId("u");
    db_.SetDBPassword("p");
  }

  std::unique_ptr<client::TTelvoQuery> Query(const std::string& sql) {
    auto q = std::make_unique<client::TTelvoQuery>();
    q->SetDatabase(&db_);
    q->SQL().Add(sql);
    return q;
  }

  test::TempDir dir_{"telvo-both"};
  SilentHost host_;
  std::unique_ptr<server::TSlotPool> pool_;
  client::TTelvoNECTOR db_;
};

TEST_F(BothDeliverablesTest, ClientDatasetsAreServedByTheInProcessPool) {
  Query("create table t(id integer, name varchar(20))")->ExecSQL();
  db_.StartTransaction();
  auto insert = Query("insert into t values (1, 'one'), (2, 'two;2')");
  insert->ExecSQL();
  EXPECT_EQ(insert->RowsAffected(), 2);
  db_.Commit();

  auto q = Query("select id, name from t order by id");
  q->Open();
  EXPECT_EQ(q->RecordCount(), 2);
  q->Last();
  EXPECT_EQ(q->FieldByName("NAME").AsString(), "two;2");
  q->Close();

  auto bad = Query("select * from no_such_table");
  EXPECT_THROW(bad->Open(), Exception);
  EXPECT_EQ(host_.messages, "");
}

}  // namespace
}  // namespace telvo

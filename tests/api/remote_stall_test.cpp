// A worker that holds every call while more requests wait on it than the
// service has workers: health, the tree and search still answer, and the
// held requests complete once the worker goes on.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "service/http/after_response.h"
#include "service/http/app.h"
#include "tests/support/api_harness.h"
#include "tests/support/worker_peer.h"

namespace ombrel::testing {
namespace {

using test::WorkerPeer;
using test::WorkerPeerOptions;

// This number must be larger than the service's worker count, which the test asserts before any
// case runs.
constexpr int kHeldRequests = 40;

struct Case {
  const char* what;
  const char* held_path;  // the worker call the requests wait on
  // The callback builds one request for the given document id on the client it is handed.
  std::function<httplib::Result(httplib::Client&, std::int64_t id)> request;
};

TEST(RemoteStallTest, QuickRoutesAnswerWhileFortyRequestsWaitOnTheWorker) {
  const Case cases[] = {
      {"document views held at the signed fetch", "/r2/fetch",
       [](httplib::Client& c, std::int64_t id) {
         return c.Get("/api/document-content/" + std::to_string(id));
       }},
      {"saves held at the upload", "/r2/upload",
       [](httplib::Client& c, std::int64_t id) {
         return c.Put("/api/doc/" + std::to_string(id) + "/html",
                      R"({"title": "Saved )" + std::to_string(id) + R"(", "html": "<p>Saved text</p>"})",
                      "application/json");
       }},
  };
  // If the held requests did not outnumber the workers, the quick routes could be answered by a
  // spare worker and the test would prove nothing.
  const int shared_workers = service::service_server_limits().workers;
  ASSERT_LT(shared_workers, kHeldRequests) << "the held requests must outnumber the workers";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WorkerPeerOptions options;
    // The peer holds every call to held_path until release() is called for that path.
    options.held = {{c.held_path}};
    WorkerPeer peer(options);
    ASSERT_TRUE(peer.started());
    ApiHarness api;
    api.exec("INSERT INTO folders (path, name, parent_path) VALUES ('Lib', 'Lib', '')");
    std::vector<std::int64_t> ids;
    {
      Database db = api.db();
      Statement st = db.prepare(
          "INSERT INTO docs (folder_path, title, body, rel_path, source_type, language) "
          "VALUES ('Lib', ?1, 'Stored lantern text', 'Lib/' || ?1 || '.html', 'html', 'en')");
      for (int i = 0; i < kHeldRequests; ++i) {
        st.reset();
        st.bind(1, "Doc " + std::to_string(i));
        st.run();
        ids.push_back(db.last_insert_rowid());
      }
      db.commit();
    }
    // Each document gets a storage key, and both its stored object and its content type are
    // written under the peer's data directory, where the held calls will look for them.
    for (std::int64_t id : ids) {
      const std::string key = "documents/" + std::to_string(id) + ".html";
      api.exec("UPDATE docs SET storage_url = '" + key + "' WHERE id = " + std::to_string(id));
      write_file((peer.dir().path() / "data" / "objects" / key).string(),
                 "<html><head></head><body><p>Stored lantern text</p></body></html>");
      write_file((peer.dir().path() / "data" / "types" / key).string(), "text/html");
    }

    std::vector<int> statuses(ids.size(), 0);
    std::vector<std::thread> held;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // Each held request has its own thread and client. A status of -1 records a request that got
      // no reply.
      held.emplace_back([&, i] {
        httplib::Client client("127.0.0.1", api.port());
        client.set_read_timeout(120, 0);  // until the worker goes on
        auto res = c.request(client, ids[i]);
        statuses[i] = res ? res->status : -1;
      });
    }
    // Every shared worker waits on the worker; the rest of the held
    // requests have been sent behind them.
    EXPECT_TRUE(peer.wait_held(c.held_path, shared_workers));

    httplib::Client quick("127.0.0.1", api.port());
    quick.set_connection_timeout(2, 0);  // the limits only catch a hang
    quick.set_read_timeout(2, 0);
    auto health = quick.Get("/api/health");
    ASSERT_TRUE(health) << "health did not answer";
    EXPECT_EQ(200, health->status) << health->body;
    // All forty documents are counted, and a search for "lantern" fills the requested size of 5
    // because every body contains that word.
    EXPECT_EQ(kHeldRequests, body_json(health)["documents"]);
    auto tree = quick.Get("/api/tree");
    ASSERT_TRUE(tree) << "the tree did not answer";
    EXPECT_EQ(200, tree->status) << tree->body;
    EXPECT_EQ("Lib", body_json(tree)["items"][0]["path"]);
    auto search = quick.Get("/api/search?q=lantern&size=5");
    ASSERT_TRUE(search) << "search did not answer";
    EXPECT_EQ(200, search->status) << search->body;
    EXPECT_EQ(5u, body_json(search)["results"].size());

    // Releasing the path lets every held call finish. After the joins, each request must have
    // ended with 200.
    peer.release(c.held_path);
    for (std::thread& t : held) t.join();
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(200, statuses[i]) << "request " << i;
    // Waits up to 60 seconds for any after-response work to finish before the next case builds a
    // new peer and a new harness.
    ASSERT_TRUE(service::wait_after_response_idle(std::chrono::seconds(60)));
  }
}

}  // namespace
}  // namespace ombrel::testing

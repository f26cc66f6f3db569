#pragma once
// The cloud media service on the fake backend: its model list, jobs and their looks, each
// job answered by a script its prompt chooses, and a plain server of the results.
//   "refuse"  the job is refused for want of credits (402)
//   "fail"    the job fails without a code
//   "gone"    its look finds no job (404)
//   "hold…"   it runs until released, then fails
//   "huge"    it succeeds with a result too big to save
//   anything else succeeds after one "processing" look with a 1x1 PNG
#include "fake_http_server.hpp"
#include "fake_sign_in.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace test_support {

class FakeMediaService {
 public:
  // Routes the service on `backend`; `charge` joins the success look (e.g. credits, source).
  FakeMediaService(FakeSignIn& backend, nlohmann::json models,
                   nlohmann::json charge = nlohmann::json::object());

  // The service's answer to a job: for a test that routes POST /media/jobs itself to answer
  // other bodies and hands the jobs here.
  FakeResponse submit(const FakeRequest& r);
  // Lets the held job of this prompt end.
  void release(const std::string& prompt);
  // The last job sent whose prompt starts so.
  std::optional<FakeRequest> sent(std::string_view prompt_start) const;
  const FakeHttpServer& results() const;

  struct State;

 private:
  FakeSignIn& backend_;
  // Shared with the backend's routes, which may outlive this object.
  std::shared_ptr<State> state_;
};

}  // namespace test_support

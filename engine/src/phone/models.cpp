/*
 * Serves one "home.models" call with exactly one answer. The access check runs on the blocking
 * pool, and a refusal sends "E_DENIED" with its reason before anything is read. Otherwise the
 * picker choices, the active model's custom access and the LLM state are read in turn and combined
 * into one response.
 */
#include "phone/models.hpp"

#include "model_choice/llm_api/choices.hpp"
#include "model_choice/llm_api/state.hpp"

#include <engine_core/phone/model_list.hpp>
#include <engine_core/phone/protocol.hpp>
#include <io/blocking.hpp>

namespace zorvelle_engine::phone_link {

namespace core = engine_core::phone_link;
using nlohmann::json;

boost::asio::awaitable<void> models_task(std::shared_ptr<api::AppState> state, std::string id, json params,
                                         Outgoing outgoing) {
  // A new device's pairing request is saved to phone.json.
  auto check = [s = state.get(), p = &params] { return check_access(*s, *p); };
  // The lambda holds raw pointers to the state and to `params`; both stay alive in this
  // coroutine's frame until the blocking call returns.
  auto refused = co_await io::blocking(check);
  if (refused) {
    send(outgoing, core::response_error(id, "E_DENIED", *refused));
    co_return;
  }
  auto listing = llm_api::choices(state);
  json choices = co_await std::move(listing);
  auto access = state->active_model->custom_access();
  auto reading = llm_api::llm_state(state);
  json llm = co_await std::move(reading);
  send(outgoing, core::response_ok(id, core::model_list(choices, access, llm)));
}

}  // namespace zorvelle_engine::phone_link

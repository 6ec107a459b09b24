// The service's HTTP surface: every route this build serves and its handler.
#pragma once

#include "velmoran/service/router.h"

namespace velmoran::service {

Router build_router();

boost::asio::awaitable<Reply> health_handler(RequestContext& ctx);
boost::asio::awaitable<Reply> status_handler(RequestContext& ctx);
boost::asio::awaitable<Reply> get_hook_heartbeat_handler(RequestContext& ctx);
boost::asio::awaitable<Reply> record_hook_heartbeat_handler(RequestContext& ctx);
boost::asio::awaitable<Reply> reset_hook_heartbeat_handler(RequestContext& ctx);
boost::asio::awaitable<Reply> authorize_handler(RequestContext& ctx);
boost::asio::awaitable<Reply> list_prompts_handler(RequestContext& ctx);
boost::asio::awaitable<Reply> wait_prompt_handler(RequestContext& ctx);
boost::asio::awaitable<Reply> decide_prompt_handler(RequestContext& ctx);
boost::asio::awaitable<Reply> events_handler(RequestContext& ctx);

}  // namespace velmoran::service

-- The desktop app's management reads and dry runs with the admin token from the environment:
-- QM_BENCH_REQUEST picks one of the requests below.
local token = os.getenv("VELMORAN_BENCH_ADMIN")
local kind = os.getenv("QM_BENCH_REQUEST") or "rules"
wrk.headers["Authorization"] = "Bearer " .. token
if kind == "inspect" then
  wrk.method = "POST"
  wrk.path = "/api/inspect"
  wrk.headers["Content-Type"] = "application/json"
  wrk.body = '{"action_type":"fs_read","tool_name":"read","subject":"agent-1",' ..
             '"params":{"path":"/srv/project/src/main.rs"}}'
elseif kind == "audit" then
  wrk.method = "GET"
  wrk.path = "/api/audit?limit=100"
else
  wrk.method = "GET"
  wrk.path = "/api/rules"
end

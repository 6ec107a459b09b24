-- POST /api/authorize of a command that a rule sends to the user: each answer stores a prompt.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("VELMORAN_BENCH_TOKEN")
wrk.body = '{"action_type":"exec","tool_name":"exec","subject":"agent-1",' ..
           '"params":{"command":"git status"}}'

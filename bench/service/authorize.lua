-- POST /api/authorize with the plugin token taken from the environment.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("VELMORAN_BENCH_TOKEN")
wrk.body = '{"action_type":"fs_read","tool_name":"read","subject":"agent-1",' ..
           '"params":{"path":"/srv/project/src/main.rs"}}'

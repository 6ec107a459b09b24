-- The same request with a wrong token: HTTP parsing, routing, body decoding and the token
-- check, without the store. Shows the service's own overhead next to the trivial server.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer not-the-token"
wrk.body = '{"action_type":"fs_read","tool_name":"read","subject":"agent-1",' ..
           '"params":{"path":"/srv/project/src/main.rs"}}'

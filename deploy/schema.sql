-- Results table of the draw collector, for database ruvo.
-- One row per draw; the unique constraint keeps one row per game and draw
-- even when two collectors race past an expired ingest lock.
CREATE TABLE IF NOT EXISTS data (
    id     bigserial PRIMARY KEY,
    type   bigint      NOT NULL DEFAULT 0,
    time   timestamptz,
    data   text,
    issue  bigint      NOT NULL DEFAULT 0,
    CONSTRAINT data_type_issue_key UNIQUE (type, issue)
);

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

-- The evidence of each stored draw (COLLECTOR_EVIDENCE=1): where and when
-- its source showed it. Additive: the collector never reads it, and a row
-- of data never depends on it. migrate-evidence.sql adds it to a database
-- made before it.
CREATE TABLE IF NOT EXISTS draw_evidence (
    id           bigserial   PRIMARY KEY,
    data_id      bigint      NOT NULL,  -- the id of the row of data
    type         bigint      NOT NULL,
    issue        bigint      NOT NULL,
    source       text        NOT NULL,  -- the source label
    url          text        NOT NULL,  -- as fetched, before any redirect
    fetched_at   timestamptz NOT NULL,
    http_status  integer     NOT NULL,
    body_sha256  text        NOT NULL,  -- of the page as decoded, hex
    excerpt      text        NOT NULL   -- at most 512 bytes around the draw number
);
CREATE INDEX IF NOT EXISTS draw_evidence_type_issue ON draw_evidence (type, issue);

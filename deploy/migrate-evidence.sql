-- Adds the evidence table (COLLECTOR_EVIDENCE=1) to a database made before
-- it, and lets the collector's role add rows to it. Safe to run again, and
-- while the collectors run (they add evidence rows from the next draw on).
--   sudo -u postgres psql -d ruvo -v ON_ERROR_STOP=1 < deploy/migrate-evidence.sql

CREATE TABLE IF NOT EXISTS draw_evidence (
    id           bigserial   PRIMARY KEY,
    data_id      bigint      NOT NULL,
    type         bigint      NOT NULL,
    issue        bigint      NOT NULL,
    source       text        NOT NULL,
    url          text        NOT NULL,
    fetched_at   timestamptz NOT NULL,
    http_status  integer     NOT NULL,
    body_sha256  text        NOT NULL,
    excerpt      text        NOT NULL
);
CREATE INDEX IF NOT EXISTS draw_evidence_type_issue ON draw_evidence (type, issue);

DO $$
BEGIN
  IF EXISTS (SELECT FROM pg_roles WHERE rolname = 'collector') THEN
    GRANT INSERT ON draw_evidence TO collector;
    GRANT USAGE ON SEQUENCE draw_evidence_id_seq TO collector;
  END IF;
END
$$;

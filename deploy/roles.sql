-- The database role of draw-collector and what it may do. Run it with psql
-- in the database of the results table, after schema.sql, as postgres:
--   sudo -u postgres psql -d ruvo -v ON_ERROR_STOP=1 < deploy/roles.sql
-- then give the role its password at psql's prompt (psql sends it hashed,
-- so the text never reaches the server or its log):
--   sudo -u postgres psql -d ruvo -c '\password collector'
-- Safe to run again. The daemon only reads and adds rows of data: it needs
-- SELECT and INSERT on the table and USAGE on the sequence behind its id
-- column, INSERT on draw_evidence and its sequence, and, with a primary
-- and its standbys, to read the standbys' positions (pg_monitor): a COMMIT
-- whose answer never came counts only once the synchronous standbys have
-- it.

DO $$
BEGIN
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'collector') THEN
    CREATE ROLE collector LOGIN;
  END IF;
  EXECUTE format('GRANT CONNECT ON DATABASE %I TO collector', current_database());
END
$$;

GRANT USAGE ON SCHEMA public TO collector;
GRANT SELECT, INSERT ON data TO collector;
GRANT pg_monitor TO collector;

-- The evidence table (COLLECTOR_EVIDENCE=1), where schema.sql or
-- migrate-evidence.sql made it: rows are added, never read back.
DO $$
BEGIN
  IF to_regclass('draw_evidence') IS NOT NULL THEN
    GRANT INSERT ON draw_evidence TO collector;
    GRANT USAGE ON SEQUENCE draw_evidence_id_seq TO collector;
  END IF;
END
$$;

-- The sequence that numbers new rows: data_id_seq for the table of
-- schema.sql; an older table may own another, or take its ids from a
-- sequence that the id column's default names without owning it.
DO $$
DECLARE
  numbering text := coalesce(
    pg_get_serial_sequence('data', 'id'),
    (SELECT s.oid::regclass::text
       FROM pg_attrdef a
       JOIN pg_attribute c ON c.attrelid = a.adrelid AND c.attnum = a.adnum
       JOIN pg_depend d ON d.classid = 'pg_attrdef'::regclass AND d.objid = a.oid
                       AND d.refclassid = 'pg_class'::regclass
       JOIN pg_class s ON s.oid = d.refobjid AND s.relkind = 'S'
      WHERE a.adrelid = 'data'::regclass AND c.attname = 'id'
      LIMIT 1));
BEGIN
  IF numbering IS NULL THEN
    RAISE EXCEPTION 'data.id takes its values from no sequence: the daemon inserts DEFAULT there';
  END IF;
  EXECUTE format('GRANT USAGE ON SEQUENCE %s TO collector', numbering);
END
$$;

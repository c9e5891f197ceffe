-- Gives an existing results table the unique key on (type, issue) that
-- schema.sql gives a new one: CREATE TABLE IF NOT EXISTS leaves an
-- existing table as it is ("NOTICE: relation "data" already exists,
-- skipping"). Several collectors rely on that key to store each draw once.
--
-- Run it with psql in the database of the table, as postgres (or the
-- table's owner), while the collectors keep running:
--   sudo -u postgres psql -d ruvo < deploy/migrate-unique.sql
-- psql runs each statement on its own, as CREATE INDEX CONCURRENTLY needs
-- (it cannot run inside a transaction block: no --single-transaction, no
-- BEGIN around it). Safe to run again: a table that has the key is left
-- alone, and an index left by an interrupted run is built again.
--
-- 1. Run it. Without duplicates it adds the key (steps 3 and 4) and is done.
-- 2. With duplicates it lists them (step 1) and stops with an ERROR before
--    changing anything. Review the list, then enable step 2 in a copy of
--    this file (remove the two dashes in front of its three lines,
--    "--DELETE", "--USING", "--WHERE") and run the copy.

\set ON_ERROR_STOP on

SELECT EXISTS (SELECT FROM pg_constraint
                WHERE conrelid = 'data'::regclass AND conname = 'data_type_issue_key') AS has_key \gset
\if :has_key
\echo 'data already has its unique key data_type_issue_key on (type, issue): nothing to do'
\quit
\endif

-- Step 1: the duplicate (type, issue) pairs and the ids of their rows, the
-- lowest (the first stored, the one the companion was told about) first.
SELECT type, issue, count(*) AS copies, string_agg(id::text, ' ' ORDER BY id) AS ids
  FROM data
 GROUP BY type, issue
HAVING count(*) > 1
 ORDER BY type, issue;

-- Step 2, reviewed and commented out: deletes every row of a duplicate
-- pair but the one with the lowest id.
--DELETE FROM data AS later
--USING data AS kept
--WHERE later.type = kept.type AND later.issue = kept.issue AND later.id > kept.id;

DO $$
BEGIN
  IF EXISTS (SELECT FROM data GROUP BY type, issue HAVING count(*) > 1) THEN
    RAISE EXCEPTION 'data holds duplicate (type, issue) pairs, listed above: review them, enable step 2, run again';
  END IF;
END
$$;

-- Step 3: the unique index, built without blocking the collectors' inserts.
-- An index of that name without the key is what an interrupted run left
-- (possibly invalid): it is built again.
DROP INDEX CONCURRENTLY IF EXISTS data_type_issue_key;
CREATE UNIQUE INDEX CONCURRENTLY data_type_issue_key ON data (type, issue);

-- Step 4: the index becomes the table's unique constraint, as in schema.sql.
ALTER TABLE data ADD CONSTRAINT data_type_issue_key UNIQUE USING INDEX data_type_issue_key;

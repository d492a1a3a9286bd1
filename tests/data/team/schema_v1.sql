-- The team schema as its first version made it: team init upgrades it in place.
CREATE SCHEMA IF NOT EXISTS deskfleet;
CREATE TABLE IF NOT EXISTS deskfleet.meta (name text PRIMARY KEY, value text NOT NULL);
CREATE SEQUENCE IF NOT EXISTS deskfleet.version_seq;
CREATE TABLE IF NOT EXISTS deskfleet.items (
  key text PRIMARY KEY,
  parent_key text NOT NULL DEFAULT '',
  position double precision NOT NULL DEFAULT 0,
  kind integer NOT NULL,
  members jsonb NOT NULL DEFAULT '{}',
  version bigint NOT NULL,
  data_version bigint NOT NULL,
  place_version bigint NOT NULL,
  deleted boolean NOT NULL DEFAULT false,
  changed_by text NOT NULL DEFAULT current_user,
  changed_at timestamptz NOT NULL DEFAULT now());
CREATE INDEX IF NOT EXISTS items_version ON deskfleet.items (version);
CREATE INDEX IF NOT EXISTS items_parent ON deskfleet.items (parent_key);
-- Changes already applied, by the id the client gave them: a change sent again
-- after a lost answer or a crash lands once.
CREATE TABLE IF NOT EXISTS deskfleet.applied (
  change_id uuid PRIMARY KEY,
  key text NOT NULL,
  version bigint NOT NULL,
  applied_at timestamptz NOT NULL DEFAULT now());

CREATE OR REPLACE FUNCTION deskfleet.notify_change() RETURNS trigger LANGUAGE plpgsql AS $fn$
BEGIN
  PERFORM pg_notify('deskfleet_team', NEW.key);
  RETURN NULL;
END $fn$;
DROP TRIGGER IF EXISTS items_notify ON deskfleet.items;
CREATE TRIGGER items_notify AFTER INSERT OR UPDATE ON deskfleet.items
  FOR EACH ROW EXECUTE FUNCTION deskfleet.notify_change();

CREATE OR REPLACE FUNCTION deskfleet.apply_changes(p_changes jsonb)
RETURNS TABLE (change_id uuid, status text, version bigint) LANGUAGE plpgsql AS $fn$
DECLARE
  c jsonb;
  cur deskfleet.items%ROWTYPE;
  had boolean;
  k text;
  par text;
  base bigint;
  v bigint;
BEGIN
  -- Versions are handed out in commit order: a client that has seen a version
  -- has seen every smaller one, so pulls by version miss nothing.
  PERFORM pg_advisory_xact_lock(hashtext('deskfleet.version_seq'));
  FOR c IN SELECT * FROM jsonb_array_elements(p_changes) LOOP
    change_id := (c->>'id')::uuid;
    k := c->>'key';
    par := coalesce(c->>'parent', '');
    base := (c->>'base')::bigint;
    SELECT a.version INTO v FROM deskfleet.applied a WHERE a.change_id = (c->>'id')::uuid;
    IF FOUND THEN
      status := 'applied'; version := v; RETURN NEXT; CONTINUE;
    END IF;
    SELECT * INTO cur FROM deskfleet.items i WHERE i.key = k FOR UPDATE;
    had := FOUND;
    status := 'conflict'; version := 0;
    IF c->>'op' = 'put' THEN
      IF NOT had THEN
        IF base <> 0 OR (par <> '' AND NOT EXISTS
            (SELECT 1 FROM deskfleet.items p WHERE p.key = par AND NOT p.deleted)) THEN
          RETURN NEXT; CONTINUE;
        END IF;
        v := nextval('deskfleet.version_seq');
        INSERT INTO deskfleet.items (key, parent_key, position, kind, members, version, data_version, place_version)
          VALUES (k, par, (c->>'position')::float8, (c->>'kind')::int, c->'members', v, v, v);
      ELSIF cur.deleted THEN
        -- Put back over a delete the user has seen (keeping theirs after a conflict).
        IF cur.version > base OR (par <> '' AND NOT EXISTS
            (SELECT 1 FROM deskfleet.items p WHERE p.key = par AND NOT p.deleted)) THEN
          RETURN NEXT; CONTINUE;
        END IF;
        v := nextval('deskfleet.version_seq');
        UPDATE deskfleet.items i SET deleted = false, parent_key = par, position = (c->>'position')::float8,
          kind = (c->>'kind')::int, members = c->'members', version = v, data_version = v, place_version = v,
          changed_by = current_user, changed_at = now() WHERE i.key = k;
      ELSE
        IF cur.data_version > base THEN RETURN NEXT; CONTINUE; END IF;
        v := nextval('deskfleet.version_seq');
        UPDATE deskfleet.items i SET kind = (c->>'kind')::int, members = c->'members', version = v,
          data_version = v, changed_by = current_user, changed_at = now() WHERE i.key = k;
      END IF;
    ELSIF c->>'op' = 'move' THEN
      -- Only a move of the same item since conflicts: moves of others never do.
      IF NOT had OR cur.deleted OR cur.place_version > base OR (par <> '' AND NOT EXISTS
          (SELECT 1 FROM deskfleet.items p WHERE p.key = par AND NOT p.deleted)) THEN
        RETURN NEXT; CONTINUE;
      END IF;
      v := nextval('deskfleet.version_seq');
      UPDATE deskfleet.items i SET parent_key = par, position = (c->>'position')::float8, version = v,
        place_version = v, changed_by = current_user, changed_at = now() WHERE i.key = k;
    ELSIF c->>'op' = 'delete' THEN
      v := 0;
      IF had AND NOT cur.deleted THEN
        -- A delete meets an edit (of the item or of what a folder holds): conflict.
        IF cur.data_version > base OR EXISTS (SELECT 1 FROM deskfleet.items ch WHERE ch.parent_key = k
            AND NOT ch.deleted AND greatest(ch.data_version, ch.place_version) > base) THEN
          RETURN NEXT; CONTINUE;
        END IF;
        v := nextval('deskfleet.version_seq');
        UPDATE deskfleet.items i SET deleted = true, version = v, changed_by = current_user, changed_at = now()
          WHERE i.key = k OR (i.parent_key = k AND NOT i.deleted);
      END IF;
    ELSE
      RAISE EXCEPTION 'unknown change %', c->>'op';
    END IF;
    INSERT INTO deskfleet.applied (change_id, key, version) VALUES ((c->>'id')::uuid, k, v);
    status := 'applied'; version := v; RETURN NEXT;
  END LOOP;
END $fn$;

DO $do$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'deskfleet_read') THEN
    CREATE ROLE deskfleet_read NOLOGIN;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'deskfleet_write') THEN
    CREATE ROLE deskfleet_write NOLOGIN;
  END IF;
END $do$;
GRANT deskfleet_read TO deskfleet_write;
REVOKE ALL ON FUNCTION deskfleet.apply_changes(jsonb) FROM PUBLIC;
GRANT USAGE ON SCHEMA deskfleet TO deskfleet_read;
GRANT SELECT ON deskfleet.meta, deskfleet.items TO deskfleet_read;
GRANT SELECT, INSERT, UPDATE ON deskfleet.items TO deskfleet_write;
GRANT SELECT, INSERT ON deskfleet.applied TO deskfleet_write;
GRANT USAGE ON SEQUENCE deskfleet.version_seq TO deskfleet_write;
GRANT EXECUTE ON FUNCTION deskfleet.apply_changes(jsonb) TO deskfleet_write;

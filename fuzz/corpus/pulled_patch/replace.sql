BEGIN;
INSERT OR REPLACE INTO docs (id, folder_path, title, body, rel_path) VALUES (1, 'Veda', 't', 'new words', 'Veda/1');
COMMIT;

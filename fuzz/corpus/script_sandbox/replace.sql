BEGIN;
INSERT OR REPLACE INTO docs (id, folder_path, title, body, rel_path) VALUES (1, 'Veda', 'hymn', 'new words', 'Veda/1');
COMMIT;

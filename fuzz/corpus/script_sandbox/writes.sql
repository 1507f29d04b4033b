INSERT INTO docs_fts(docs_fts) VALUES('delete-all'); INSERT INTO op_log(sql_text) VALUES('x'); UPDATE settings SET value='1';

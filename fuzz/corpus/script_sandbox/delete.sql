DELETE FROM docs WHERE id = 2;
UPDATE works SET title = 'x' WHERE id = 1;
